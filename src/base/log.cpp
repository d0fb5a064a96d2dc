/*
 * Builds complete log lines in memory and hands them to one shared output, either a descriptor or
 * an installed function. The structured path checks an atomic minimum level, then joins time,
 * level name, message, the record's attributes and the logger's stored ones; the plain path skips
 * the level check and adds just the time. Both end in emit, whose mutex also covers changes of
 * target. Level parsing and naming work on integer offsets from four named levels.
 */
#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace oxa::base {
namespace {

// Constant-initialised, so it already holds INFO when static constructors in other sources log.
std::atomic<int> minLevel{kLevelInfo};

// The output target. Never destroyed: tasks may still log while static destructors run.
struct Sink {
    std::mutex mu; // guards fd and writer, and serialises every line of both sinks
    int fd = 2;
    LogWriter writer;
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so logging needs no set-up call.
Sink &sink() {
    static Sink *s = new Sink;
    return *s;
}

// Runs before emit takes the lock, so it needs localtime_r with its own tm rather than localtime's
// shared buffer. Lines from different threads may therefore appear slightly out of time order.
void appendTime(std::string &out) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void emit(const std::string &line) {
    Sink &out = sink();
    // Held until the whole line is out, because a line may take several write calls and another
    // thread's text could otherwise land between them.
    std::lock_guard lock(out.mu);
    if (out.writer) {
        out.writer(line);
        return;
    }
    const char *p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(out.fd, p, left);
        // A signal arriving before any byte was written is no failure, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere left to report a failing log
        // A write may accept fewer bytes than asked: with 100 left and 60 taken, the next pass
        // sends the remaining 40.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A text value is quoted when it would not read back as one token: empty, or holding
// spaces, quotes, '=', control characters or invalid UTF-8.
bool needsQuoting(std::string_view s) {
    if (s.empty())
        return true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f)
            return true;
        if (c >= 0x80) {
            // The lead byte gives the sequence length; 0 marks a stray continuation byte (0x80 to
            // 0xbf). For 0xc3 0xa9 the length is 2, so one continuation byte is checked below.
            int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
            if (len == 0 || c > 0xf4 || i + len > s.size())
                return true;
            for (int k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                    return true;
            // Skips the continuation bytes just checked; the loop's own ++i steps past the last
            // one.
            i += len - 1;
        }
    }
    return false;
}

void appendQuoted(std::string &out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        // Unsigned, so bytes from 0x80 up don't compare as negative and get escaped as control
        // characters; they are copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

void appendAttr(std::string &out, const Attr &a) {
    out += ' ';
    if (needsQuoting(a.key))
        appendQuoted(out, a.key);
    else
        out += a.key;
    out += '=';
    if (needsQuoting(a.value))
        appendQuoted(out, a.value);
    else
        out += a.value;
}

} // namespace

Logger Logger::With(std::initializer_list<Attr> attrs) const {
    // Starts from a copy of the inherited text, leaving this logger and others sharing it
    // untouched. With a=1 followed by With b=2 gives " a=1 b=2".
    std::string s = attrs_ ? *attrs_ : std::string();
    for (const Attr &a : attrs)
        appendAttr(s, a);
    Logger l;
    l.attrs_ = std::make_shared<const std::string>(std::move(s));
    return l;
}

bool Logger::Enabled(int level) const {
    // Relaxed order is enough because the level publishes no other data.
    return level >= minLevel.load(std::memory_order_relaxed);
}

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (!Enabled(level))
        return;
    std::string line;
    line.reserve(64 + msg.size());
    appendTime(line);
    line += LevelName(level);
    line += ' ';
    line += msg;
    for (const Attr &a : attrs)
        appendAttr(line, a);
    if (attrs_)
        line += *attrs_;
    line += '\n';
    emit(line);
}

Logger Log() {
    return Logger();
}

void SetLevel(int level) {
    minLevel.store(level, std::memory_order_relaxed);
}
int GetLevel() {
    return minLevel.load(std::memory_order_relaxed);
}

Result<int> ParseLevel(std::string_view text) {
    auto refuse = [&] { return Errorf("unknown log level \"{}\"", text); };
    std::string_view name = text;
    long long offset = 0;
    // Splits at the first sign: "WARN-1" gives name "WARN" and offset -1, hence 4 - 1 = 3.
    if (auto i = text.find_first_of("+-"); i != std::string_view::npos) {
        name = text.substr(0, i);
        std::string_view num = text.substr(i + 1);
        // Digits only after the one sign: "+-1" and "+" are refused.
        if (num.empty() || num.find_first_not_of("0123456789") != std::string_view::npos)
            return refuse();
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
        if (ec != std::errc() || end != num.data() + num.size())
            return refuse();
        if (text[i] == '-')
            offset = -offset;
    }
    auto is = [&](std::string_view want) {
        if (name.size() != want.size())
            return false;
        // Clearing bit 0x20 turns an ASCII lower-case letter into upper case, so want must be
        // given in capitals.
        for (std::size_t i = 0; i < want.size(); ++i)
            if ((name[i] & ~0x20) != want[i])
                return false;
        return true;
    };
    long long base;
    if (is("DEBUG"))
        base = kLevelDebug;
    else if (is("INFO"))
        base = kLevelInfo;
    else if (is("WARN"))
        base = kLevelWarn;
    else if (is("ERROR"))
        base = kLevelError;
    else
        return refuse();
    long long level = base + offset;
    if (level < INT_MIN || level > INT_MAX)
        return refuse();
    return static_cast<int>(level);
}

// Picks the nearest named level at or below the value, so 2 becomes "INFO+2" and 3 "INFO+3"; below
// DEBUG the offset turns negative, as in "DEBUG-1" for -5.
std::string LevelName(int level) {
    auto name = [](const char *base, long long off) {
        return off == 0 ? std::string(base) : fmt::format("{}{:+}", base, off);
    };
    long long l = level;
    if (l < kLevelInfo)
        return name("DEBUG", l - kLevelDebug);
    if (l < kLevelWarn)
        return name("INFO", l - kLevelInfo);
    if (l < kLevelError)
        return name("WARN", l - kLevelWarn);
    return name("ERROR", l - kLevelError);
}

void PlainLog(std::string_view msg) {
    std::string line;
    line.reserve(24 + msg.size());
    appendTime(line);
    line += msg;
    // Keeps a newline the message already ends with instead of doubling it; the empty test must
    // come first, since back() on an empty view is undefined.
    if (msg.empty() || msg.back() != '\n')
        line += '\n';
    emit(line);
}

void SetLogFd(int fd) {
    std::lock_guard lock(sink().mu);
    // Takes effect for output only while no writer is set, as emit prefers the writer.
    sink().fd = fd;
}

void SetLogWriter(LogWriter w) {
    std::lock_guard lock(sink().mu);
    // An empty function removes the writer and sends lines to the descriptor again.
    sink().writer = std::move(w);
}

} // namespace oxa::base
