#include "config/prefix.h"
#include "vpn/route.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace oxa::vpn {

#ifdef __linux__
RouteUpFunc RouteUp = linuxRouteUp;
#else
RouteUpFunc RouteUp;
#endif

namespace {

// Runs `ip` with these arguments (an argument vector, no shell), looked up on the search
// path with our environment, and waits for it. Its standard input and output are the null
// device, since ours carry the control channel; its standard error is ours.
base::Error runIP(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == ENOENT)
        return base::Errorf("exec: \"ip\": executable file not found in $PATH");
    if (rc != 0)
        return base::Errorf("fork/exec ip: {}", std::strerror(rc));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return base::Errorf("wait ip: {}", std::strerror(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return base::Errorf("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
    return {};
}

} // namespace

base::Error linuxRouteUp(wireguard::TunDevice &tun, const RouteConfig &cfg) {
    auto name = tun.Name();
    if (!name)
        return name.err();
    for (auto &entry : cfg.AllRoute()) {
        auto p = config::ParsePrefix(entry);
        if (!p)
            return p.err();
        if (auto err = runIP({"addr", "add", p->String(), "dev", *name}))
            return err;
    }
    return runIP({"link", "set", *name, "up"});
}

} // namespace oxa::vpn
