#include "commands.h"

#include "base/log.h"
#include "ctl/ctlsock.h"
#include "ctl/nodefile.h"
#include "ctl/table.h"
#include "frontend/backend.h"

#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace oxactl {
namespace {

namespace bj = boost::json;
using oxa::frontend::Reply;

constexpr const char *kUpUsage =
    R"(usage: oxactl up FILE [--json] [--socket PATH] [--log FILE] [--backend PATH]

Starts an oxa-vpn back end, configures it from FILE, starts it and shows a table of the node
and its peers, redrawn once a second (plain lines when standard output is not a terminal).
Ctrl-C (or SIGTERM) stops the node and exits 0.

FILE is one JSON object; every member is optional:
  "log_level"  the back end's log level ("DEBUG", "INFO", ...)
  "settings"   the settings body (Name, Key, Port, Tun, VTun, Route, NAT)
  "ice"        a list of ICE server URLs
  "linkers"    a list of linker addresses, each added in order
  "peers"      a list of peers (Name, Pubkey, PSK, Allow, Auto, WHIP, ICE)
  "start"      what to start: 3 both (default), 2 the device, 1 the linkers

Options:
  --json         print the path report as one JSON line a second instead of the table
  --socket PATH  the local control socket for status, share and join
                 (default: DIR/NAME.sock, DIR $XDG_RUNTIME_DIR/oxactl or /tmp/oxactl-UID,
                 NAME the settings' Name or FILE's name without extension)
  --log FILE     the back end's log (default: the socket's path with .log)
  --backend PATH the back end to run (default: oxa-vpn next to oxactl, or $OXA_VPN)

Exit status: 0 after a clean stop, 1 on any error (one line on standard error).
)";

constexpr const char *kSocketOptions = R"(
Options:
  --name NAME    the node's name, as `up` chose it (default: the only node running)
  --socket PATH  the socket of the node (instead of --name)
)";

struct Failure {
    std::string text;
};

[[noreturn]] void fail(std::string text) {
    throw Failure{std::move(text)};
}

// The back end's error body is {"message": "..."}; show its text alone.
std::string message(const Reply &r) {
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (!ec && v.is_object())
        if (auto *m = v.get_object().if_contains("message"); m && m->is_string())
            return std::string(m->get_string());
    std::string b = r.body;
    while (!b.empty() && b.back() == '\n')
        b.pop_back();
    return b.empty() ? fmt::format("status {}", r.status) : b;
}

std::string lastLine(const std::string &path) {
    std::ifstream f(path);
    std::string line, last;
    while (std::getline(f, line))
        if (!line.empty())
            last = line;
    return last;
}

std::string stem(const std::string &path) {
    std::string s = path.substr(path.rfind('/') + 1);
    if (auto dot = s.rfind('.'); dot != std::string::npos && dot > 0)
        s.erase(dot);
    return s;
}

// Options shared by the commands that reach a running node.
struct Target {
    std::string name, socket;
    bool json = false;
    std::vector<std::string> words, whip, allow;
};

Target parseTarget(const std::vector<std::string> &args, const char *usage, bool &help) {
    Target t;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                fail(a + " needs a value");
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << usage << kSocketOptions;
            help = true;
            return t;
        } else if (a == "--name") {
            t.name = value();
        } else if (a == "--socket") {
            t.socket = value();
        } else if (a == "--json") {
            t.json = true;
        } else if (a == "--whip") {
            t.whip.push_back(value());
        } else if (a == "--allow") {
            t.allow.push_back(value());
        } else if (a.rfind("--", 0) == 0) {
            fail("unknown option " + a + " (see --help)");
        } else {
            t.words.push_back(a);
        }
    }
    return t;
}

std::string socketOf(const Target &t) {
    if (!t.socket.empty())
        return t.socket;
    const std::string dir = oxa::ctl::DefaultSocketDir();
    if (!t.name.empty())
        return dir + "/" + t.name + ".sock";
    std::vector<std::string> found;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.substr(n.size() - 5) == ".sock")
                found.push_back(n.substr(0, n.size() - 5));
        }
        ::closedir(d);
    }
    if (found.empty())
        fail("no node is running (no socket in " + dir + "): start one with oxactl up FILE");
    if (found.size() > 1)
        fail(fmt::format("several nodes run ({}): name one with --name", fmt::join(found, ", ")));
    return dir + "/" + found[0] + ".sock";
}

// One request to a running node; a refusal is a failure with the back end's text.
std::string ask(const std::string &sock, const std::string &method, const std::string &target,
                const std::string &body = {}) {
    auto r = oxa::ctl::Ask(sock, method, target, body);
    if (!r.ok())
        fail(fmt::format("cannot reach the node: {}", r.err().Text()));
    if (r->status >= 400)
        fail(message(*r));
    return r->body;
}

bj::object statusOf(const std::string &sock) {
    boost::system::error_code ec;
    bj::value v = bj::parse(ask(sock, "GET", "/get?selector=status"), ec);
    if (ec || !v.is_object())
        fail("the node's status report is not a JSON object");
    return std::move(v.get_object());
}

int guarded(const std::function<int()> &f) {
    try {
        return f();
    } catch (const Failure &e) {
        std::cerr << "oxactl: " << oxa::ctl::OneLine(e.text) << "\n";
        return 1;
    }
}

// The table on a terminal redraws in place; elsewhere each frame follows the last.
class Screen {
  public:
    Screen() : tty_(::isatty(1) == 1) {}
    void Show(const std::string &frame) {
        std::string out;
        if (tty_ && rows_ > 0)
            out += fmt::format("\x1b[{}A", rows_); // back to the first row of the last frame
        std::istringstream in(frame);
        const std::size_t width = columns();
        int rows = 0;
        for (std::string line; std::getline(in, line);) {
            out += (tty_ ? "\x1b[2K" : "") + line + "\n";
            // A line wider than the terminal wraps onto more rows, which the next frame
            // has to climb back over too.
            rows += static_cast<int>(line.empty() ? 1 : (line.size() + width - 1) / width);
        }
        if (tty_)
            out += "\x1b[J"; // whatever the last frame had below this one
        else
            out += "\n";
        rows_ = rows;
        std::cout << out << std::flush;
    }

  private:
    static std::size_t columns() {
        winsize ws{};
        return ::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    }
    bool tty_;
    int rows_ = 0;
};

class Node {
  public:
    Node(std::string file, std::string log) : file_(std::move(file)), log_(std::move(log)) {}

    void Spawn(const std::string &program) {
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            fail(fmt::format("cannot write the log {}: {}", log_, std::strerror(errno)));
        auto b = oxa::frontend::Backend::Spawn(program, {}, fd, true);
        ::close(fd);
        if (!b.ok())
            fail(fmt::format("the back end did not start: {}", b.err().Text()));
        b_ = std::move(b).value();
    }

    // A request; `what` names the part of the file it comes from.
    std::string Do(const std::string &what, const std::string &method, const std::string &target,
                   const std::string &body = {}) {
        auto r = b_->Do(method, target, body);
        if (!r.ok()) {
            b_->Close();
            int st = b_->Wait();
            std::string last = lastLine(log_);
            fail(fmt::format("the back end exited (status {}){}{}", st, last.empty() ? "" : ": ",
                             last));
        }
        if (r->status >= 400)
            fail(fmt::format("{}: {}: {}", file_, what, message(*r)));
        return r->body;
    }

    // For the control socket: the back end's answer as it is.
    Reply Forward(const std::string &method, const std::string &target, const std::string &body) {
        auto r = b_->Do(method, target, body);
        if (!r.ok())
            return {502, "text/plain; charset=utf-8", "", r.err().Text() + "\n"};
        return *r;
    }

    void Stop() {
        if (!b_)
            return;
        (void)b_->Do("POST", "/stop?target=3");
        b_->Close();
        b_->Wait();
        b_.reset();
    }

  private:
    std::string file_, log_;
    std::unique_ptr<oxa::frontend::Backend> b_;
};

std::string setTarget(const std::string &selector, const std::string &action) {
    return "/set?selector=" + selector + "&action=" + action;
}

int up(const std::vector<std::string> &args) {
    std::string file, sock, log, backend = oxa::frontend::DefaultBackendPath();
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                fail(a + " needs a value");
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << kUpUsage;
            return 0;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--socket") {
            sock = value();
        } else if (a == "--log") {
            log = value();
        } else if (a == "--backend") {
            backend = value();
        } else if (a.rfind("--", 0) == 0) {
            fail("unknown option " + a + " (see --help)");
        } else if (file.empty()) {
            file = a;
        } else {
            fail("one file only (see --help)");
        }
    }
    if (file.empty())
        fail("which file? (oxactl up FILE; see --help)");
    std::ifstream in(file);
    if (!in)
        fail(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
    std::stringstream text;
    text << in.rdbuf();
    auto nf = oxa::ctl::ParseNodeFile(text.str());
    if (!nf.ok())
        fail(file + ": " + nf.err().Text());
    std::string name = nf->name.empty() ? stem(file) : nf->name;
    std::replace(name.begin(), name.end(), '/', '_'); // one file in the socket directory
    if (sock.empty()) {
        const std::string dir = oxa::ctl::DefaultSocketDir();
        if (auto err = oxa::ctl::PrepareSocketDir(dir))
            fail(err.Text());
        sock = dir + "/" + name + ".sock";
    }
    if (log.empty())
        log = (sock.size() > 5 && sock.substr(sock.size() - 5) == ".sock"
                   ? sock.substr(0, sock.size() - 5)
                   : sock) +
              ".log";

    // Ctrl-C and SIGTERM are taken in the main loop, blocked before any thread starts so
    // that none of them gets one. A blocked signal stays pending even where a shell started
    // us with it ignored (a background job), so kill -INT works there too.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Node node(file, log);
    // Up before the back end, so a second `up` under this name fails before it starts one.
    std::atomic<bool> ready{false};
    auto ctl = oxa::ctl::ControlSocket::Listen(
        sock, [&](const std::string &m, const std::string &t, const std::string &b) -> Reply {
            if (!ready)
                return {503, "text/plain; charset=utf-8", "", "the node is starting\n"};
            return node.Forward(m, t, b);
        });
    if (!ctl.ok())
        fail(ctl.err().Text());
    struct Stopper {
        Node &n;
        std::unique_ptr<oxa::ctl::ControlSocket> &s;
        ~Stopper() {
            s.reset(); // no forwarded request outlives the back end
            n.Stop();
        }
    } stopper{node, *ctl};

    node.Spawn(backend);
    if (!nf->logLevel.empty())
        node.Do("log_level", "PUT", setTarget("log_level", ""), nf->logLevel);
    if (nf->settings)
        node.Do("settings", "PUT", setTarget("settings", ""), *nf->settings);
    if (nf->ice)
        node.Do("ice", "PUT", setTarget("ice", "set"), *nf->ice);
    for (std::size_t i = 0; i < nf->linkers.size(); ++i)
        node.Do(fmt::format("linkers[{}]", i), "PUT", setTarget("linker", "add"), nf->linkers[i]);
    for (std::size_t i = 0; i < nf->peers.size(); ++i)
        node.Do(fmt::format("peers[{}]", i), "PUT", setTarget("peer", "add"), nf->peers[i].json);
    node.Do("start", "POST", fmt::format("/start?target={}", nf->start));
    ready = true;

    Screen screen;
    const timespec tick{1, 0}; // the table's refresh
    for (;;) {
        const std::string paths = node.Do("paths", "GET", "/get?selector=paths");
        if (json) {
            std::string line = paths;
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            std::cout << line << "\n" << std::flush;
        } else {
            const std::string status = node.Do("status", "GET", "/get?selector=status");
            auto view = oxa::ctl::BuildView(status, paths, std::chrono::system_clock::now());
            if (!view.ok())
                fail(view.err().Text());
            screen.Show(oxa::ctl::RenderTable(*view) +
                        fmt::format("control socket {}, log {}; Ctrl-C stops\n", sock, log));
        }
        // Nobody reads the table any more (its pipe closed): the node stops with it.
        if (!std::cout)
            fail("standard output closed; the node is stopped");
        if (sigtimedwait(&stops, nullptr, &tick) >= 0)
            break;
    }
    return 0; // the stopper stops the node
}

int status(const std::vector<std::string> &args) {
    bool help = false;
    Target t = parseTarget(args,
                           "usage: oxactl status [--json] [--name NAME | --socket PATH]\n\n"
                           "Prints the table of a node that oxactl up runs, once;\n"
                           "--json prints its path report instead.\n",
                           help);
    if (help)
        return 0;
    if (!t.words.empty())
        fail("status takes no arguments (see --help)");
    const std::string sock = socketOf(t);
    const std::string paths = ask(sock, "GET", "/get?selector=paths");
    if (t.json) {
        std::cout << paths << (paths.ends_with('\n') ? "" : "\n");
        return 0;
    }
    const std::string st = ask(sock, "GET", "/get?selector=status");
    auto view = oxa::ctl::BuildView(st, paths, std::chrono::system_clock::now());
    if (!view.ok())
        fail(view.err().Text());
    std::cout << oxa::ctl::RenderTable(*view);
    return 0;
}

std::string str(const bj::object &o, std::string_view k) {
    auto *v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A tunnel address with its length as the one host it names.
std::string hostPrefix(const std::string &route) {
    std::string addr = route.substr(0, route.find('/'));
    return addr + (addr.find(':') == std::string::npos ? "/32" : "/128");
}

// A linker's address as a caller dials it: its public address when it has one, else the
// listener's own, with the WebSocket scheme the signalling takes.
std::string whipOf(const bj::object &linker) {
    std::string u = str(linker, "Endpoint");
    if (u.empty())
        u = str(linker, "Link");
    if (u.rfind("http://", 0) == 0)
        u = "ws://" + u.substr(7);
    else if (u.rfind("https://", 0) == 0)
        u = "wss://" + u.substr(8);
    return u;
}

int share(const std::vector<std::string> &args) {
    bool help = false;
    Target t = parseTarget(
        args,
        "usage: oxactl share PEER [--whip URL]... [--allow PREFIX]... [--name NAME | --socket "
        "PATH]\n\n"
        "Prints a share code, readable by the configured peer PEER only, that tells it how to\n"
        "reach this node: our key, our tunnel addresses (--allow, default: the settings' Route\n"
        "addresses as single hosts) and where to call us (--whip, default: our linkers).\n"
        "The peer adds us with oxactl join CODE.\n",
        help);
    if (help)
        return 0;
    if (t.words.size() != 1)
        fail("share takes the name of one peer (see --help)");
    const std::string sock = socketOf(t);
    bj::object st = statusOf(sock);
    std::string recipient;
    std::vector<std::string> names;
    if (auto *p = st.if_contains("Peer"); p && p->is_array())
        for (const auto &e : p->get_array())
            if (e.is_object()) {
                names.push_back(str(e.get_object(), "Name"));
                if (names.back() == t.words[0])
                    recipient = str(e.get_object(), "Pubkey");
            }
    if (recipient.empty())
        fail(fmt::format("no peer called \"{}\" (peers: {})", t.words[0],
                         names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "))));
    std::vector<std::string> allow = t.allow, whip = t.whip;
    if (allow.empty())
        if (auto *r = st.if_contains("Route"); r && r->is_array())
            for (const auto &e : r->get_array())
                if (e.is_string())
                    allow.push_back(hostPrefix(std::string(e.get_string())));
    if (whip.empty())
        if (auto *l = st.if_contains("Linker"); l && l->is_array())
            for (const auto &e : l->get_array())
                if (e.is_object())
                    whip.push_back(whipOf(e.get_object()));
    if (whip.empty())
        fail("this node has no linker, so the peer could not call it: add one, or give --whip");
    bj::object rec;
    // The name the peer will know us by: ours, or the one `up` gave our socket.
    std::string own = str(st, "Name");
    if (own.empty())
        own = stem(sock);
    rec["Name"] = own;
    rec["Pubkey"] = recipient; // the back end puts ours in its place
    rec["Allow"] = bj::value_from(allow);
    rec["Auto"] = 25; // the joining side calls, and keeps its path open
    rec["WHIP"] = bj::value_from(whip);
    ask(sock, "PUT", setTarget("peer", "share"), bj::serialize(rec));
    std::cout << ask(sock, "GET", "/get?selector=peer.share") << "\n";
    return 0;
}

int join(const std::vector<std::string> &args) {
    bool help = false;
    Target t = parseTarget(args,
                           "usage: oxactl join CODE [--name NAME | --socket PATH]\n\n"
                           "Adds the peer a share code describes (made for this node by\n"
                           "oxactl share on the other) to the running node.\n",
                           help);
    if (help)
        return 0;
    if (t.words.size() != 1)
        fail("join takes one share code (see --help)");
    const std::string sock = socketOf(t);
    ask(sock, "PUT", setTarget("peer.share", ""), t.words[0]);
    const std::string peer = ask(sock, "GET", "/get?selector=peer.share.decoded");
    ask(sock, "PUT", setTarget("peer", "add"), peer);
    boost::system::error_code ec;
    bj::value v = bj::parse(peer, ec);
    if (!ec && v.is_object())
        std::cout << fmt::format("joined peer \"{}\" ({}): allowed {}, calls {}\n",
                                 str(v.get_object(), "Name"), str(v.get_object(), "Pubkey"),
                                 bj::serialize(v.get_object()["Allow"]),
                                 bj::serialize(v.get_object()["WHIP"]));
    return 0;
}

} // namespace

int Up(const std::vector<std::string> &args) {
    return guarded([&] { return up(args); });
}
int Status(const std::vector<std::string> &args) {
    return guarded([&] { return status(args); });
}
int Share(const std::vector<std::string> &args) {
    return guarded([&] { return share(args); });
}
int Join(const std::vector<std::string> &args) {
    return guarded([&] { return join(args); });
}

} // namespace oxactl
