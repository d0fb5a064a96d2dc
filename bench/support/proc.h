#pragma once
// What a process uses, read from /proc: the CPU seconds it has had so far, its resident
// memory, its threads and its open descriptors.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace oxa::bench {

struct ProcUsage {
    double cpu = 0; // seconds, user and system
    long rssKiB = 0, threads = 0, fds = 0;
};

inline ProcUsage ReadProc(int pid) {
    ProcUsage u;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    if (auto close = line.rfind(')'); close != std::string::npos && close + 2 <= line.size()) {
        // Fields after the command name, which may hold spaces: utime and stime are the
        // 12th and 13th of them.
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
        if (f.size() > 12)
            u.cpu = (std::stod(f[11]) + std::stod(f[12])) / double(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(dir + "/status");
    for (std::string l; std::getline(status, l);) {
        if (l.rfind("VmRSS:", 0) == 0)
            u.rssKiB = std::stol(l.substr(6));
        if (l.rfind("Threads:", 0) == 0)
            u.threads = std::stol(l.substr(8));
    }
    if (DIR *d = ::opendir((dir + "/fd").c_str())) {
        while (auto *e = ::readdir(d))
            u.fds += e->d_name[0] != '.';
        ::closedir(d);
    }
    return u;
}

} // namespace oxa::bench
