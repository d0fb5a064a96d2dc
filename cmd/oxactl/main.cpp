// oxactl: a terminal front end for oxa-vpn. It starts a back end as a child process, is
// the yamux client on its standard input and output, and sends the requests it is given;
// or it runs a node from a file (`up`) and talks to such a node (`status`, `share`, `join`).
#include "base/strconv.h"
#include "commands.h"
#include "frontend/backend.h"

#include <boost/url/url.hpp>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kUsage =
    R"(usage: oxactl up FILE           run a node from a file, with a live table
       oxactl status            the table of a node that `up` runs
       oxactl share PEER        a share code that tells PEER how to reach this node
       oxactl join CODE         add the peer a share code describes
       oxactl [--backend PATH] [--file FILE] [REQUEST ...]
(each subcommand has its own --help)

Starts an oxa-vpn back end and sends it requests over its control channel, printing each
request, the status and the body of each answer.

Requests, on the command line or one per line in FILE. With FILE '-' each line of standard
input is sent as it arrives, and the back end runs until standard input ends:
  get SELECTOR                 GET /get?selector=SELECTOR
  set SELECTOR ACTION BODY     PUT /set?selector=SELECTOR&action=ACTION with BODY
                               (ACTION '-' is empty)
                               (in a file BODY is the rest of the line; @PATH reads a file)
  start [TARGET]               POST /start (TARGET: 2 device, 1 linkers, default 3)
  stop [TARGET]                POST /stop
Lines starting with # are ignored.

Options:
  --backend PATH   the back end to run (default: oxa-vpn next to oxactl, or $OXA_VPN)
  --file FILE      read requests from FILE after those on the command line
  --quiet          print only answer bodies
  -h, --help       this text

Exit status: 0 when every request succeeded, 1 when one failed, 2 on usage errors.
Example:
  oxactl get genkey set log_level - DEBUG start 1
)";

struct Request {
    std::string method, target, body;
};

std::string query(std::initializer_list<std::pair<std::string, std::string>> params,
                  const std::string &path) {
    boost::urls::url u;
    u.set_path(path);
    for (auto &[k, v] : params)
        u.params().append({k, v});
    return std::string(u.buffer());
}

bool isTarget(const std::string &s) {
    return oxa::base::ParseInt<std::int64_t>(s).ok();
}

std::string readBody(const std::string &word) {
    if (word.size() > 1 && word[0] == '@') {
        std::ifstream f(word.substr(1));
        if (!f)
            throw std::runtime_error("cannot read " + word.substr(1));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    return word;
}

Request makeSet(const std::string &sel, const std::string &action, const std::string &body) {
    // "-" stands for an empty action, which most selectors ignore.
    return {"PUT", query({{"selector", sel}, {"action", action == "-" ? "" : action}}, "/set"),
            readBody(body)};
}

Request makeStartStop(const std::string &verb, const std::string &target) {
    return {"POST", target.empty() ? "/" + verb : "/" + verb + "?target=" + target, ""};
}

// Requests given as command-line words.
std::vector<Request> parseArgs(const std::vector<std::string> &w) {
    std::vector<Request> out;
    for (size_t i = 0; i < w.size();) {
        const std::string verb = w[i++];
        auto need = [&](size_t n) {
            if (i + n > w.size())
                throw std::runtime_error("'" + verb + "' needs " + std::to_string(n) +
                                         " argument(s)");
        };
        if (verb == "get") {
            need(1);
            out.push_back({"GET", query({{"selector", w[i]}}, "/get"), ""});
            i += 1;
        } else if (verb == "set") {
            need(3);
            out.push_back(makeSet(w[i], w[i + 1], w[i + 2]));
            i += 3;
        } else if (verb == "start" || verb == "stop") {
            std::string t;
            if (i < w.size() && isTarget(w[i]))
                t = w[i++];
            out.push_back(makeStartStop(verb, t));
        } else {
            throw std::runtime_error("unknown request '" + verb + "' (see --help)");
        }
    }
    return out;
}

// The requests of one line; a set's body is the rest of its line.
std::vector<Request> parseLine(const std::string &line) {
    std::istringstream ls(line);
    std::string verb;
    if (!(ls >> verb) || verb[0] == '#')
        return {};
    if (verb == "set") {
        std::string sel, action, body;
        if (!(ls >> sel >> action))
            throw std::runtime_error("'set' needs a selector and an action: " + line);
        std::getline(ls >> std::ws, body);
        return {makeSet(sel, action, body)};
    }
    std::vector<std::string> words{verb};
    for (std::string x; ls >> x;)
        words.push_back(x);
    return parseArgs(words);
}

// Requests one per line.
std::vector<Request> parseFile(std::istream &in) {
    std::vector<Request> out;
    for (std::string line; std::getline(in, line);)
        for (auto &r : parseLine(line))
            out.push_back(std::move(r));
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        const std::string sub = argv[1];
        const std::vector<std::string> rest(argv + 2, argv + argc);
        if (sub == "up")
            return oxactl::Up(rest);
        if (sub == "status")
            return oxactl::Status(rest);
        if (sub == "share")
            return oxactl::Share(rest);
        if (sub == "join")
            return oxactl::Join(rest);
    }
    std::string backend = oxa::frontend::DefaultBackendPath(), file;
    bool quiet = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if ((a == "--backend" || a == "--file") && i + 1 < argc) {
            (a == "--backend" ? backend : file) = argv[++i];
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a.rfind("--", 0) == 0) {
            std::cerr << "oxactl: unknown option " << a << " (see --help)\n";
            return 2;
        } else {
            words.push_back(a);
        }
    }
    std::vector<Request> reqs;
    const bool streaming = file == "-"; // stdin: each line is sent as it arrives
    try {
        reqs = parseArgs(words);
        if (!file.empty() && !streaming) {
            std::ifstream f(file);
            if (!f)
                throw std::runtime_error("cannot read " + file);
            auto more = parseFile(f);
            reqs.insert(reqs.end(), more.begin(), more.end());
        }
    } catch (const std::exception &e) {
        std::cerr << "oxactl: " << e.what() << "\n";
        return 2;
    }
    if (reqs.empty() && !streaming) {
        std::cerr << kUsage;
        return 2;
    }

    auto b = oxa::frontend::Backend::Spawn(backend);
    if (!b.ok()) {
        std::cerr << "oxactl: " << b.err().Text() << "\n";
        return 1;
    }
    auto conn = (*b)->Open();
    if (!conn.ok()) {
        std::cerr << "oxactl: " << conn.err().Text() << "\n";
        return 1;
    }
    int failed = 0;
    // False when the back end can no longer be reached.
    auto send = [&](const Request &r) {
        if (!quiet)
            std::cout << "> " << r.method << " " << r.target << "\n";
        auto reply = (*conn)->Do(r.method, r.target, r.body);
        if (!reply.ok()) {
            std::cerr << "oxactl: " << reply.err().Text() << "\n";
            return false;
        }
        if (reply->status >= 400)
            ++failed;
        if (!quiet)
            std::cout << "< " << reply->status << "\n";
        if (!reply->body.empty()) {
            std::cout << reply->body;
            if (reply->body.back() != '\n')
                std::cout << "\n";
        }
        std::cout.flush(); // a script reading our output sees each answer at once
        return true;
    };
    for (const auto &r : reqs)
        if (!send(r))
            return 1;
    if (streaming) {
        for (std::string line; std::getline(std::cin, line);) {
            std::vector<Request> more;
            try {
                more = parseLine(line);
            } catch (const std::exception &e) {
                std::cerr << "oxactl: " << e.what() << "\n";
                ++failed;
                continue;
            }
            for (const auto &r : more)
                if (!send(r))
                    return 1;
        }
    }
    return failed ? 1 : 0;
}
