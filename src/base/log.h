#pragma once
// Process-wide logging on standard error. Two sinks share one writer lock so that their
// lines never interleave:
//  - the structured logger: "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...", filtered
//    by an atomic minimum level;
//  - the plain logger: "YYYY/MM/DD HH:MM:SS message", never filtered.
#include "base/error.h"

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace oxa::base {

// Levels are plain integers so that offsets ("INFO+2") order between the named ones.
constexpr int kLevelDebug = -4;
constexpr int kLevelInfo = 0;
constexpr int kLevelWarn = 4;
constexpr int kLevelError = 8;

// One key=value attribute; the value is kept as text.
struct Attr {
    std::string key;
    std::string value;

    template <class V> Attr(std::string_view k, const V &v) : key(k), value(Text(v)) {}

  private:
    template <class V> static std::string Text(const V &v) {
        if constexpr (std::is_same_v<V, Error>)
            return v.Text();
        else if constexpr (std::is_same_v<V, bool>)
            return v ? "true" : "false";
        else if constexpr (std::is_convertible_v<const V &, std::string_view>)
            return std::string(std::string_view(v));
        else
            return fmt::format("{}", v);
    }
};

class Logger {
  public:
    Logger() = default;

    // A logger whose records carry these attributes after the record's own.
    template <class V> Logger With(std::string_view key, const V &value) const {
        return With({Attr(key, value)});
    }
    Logger With(std::initializer_list<Attr> attrs) const;

    bool Enabled(int level) const;
    void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
    void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        Log(kLevelDebug, msg, attrs);
    }
    void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        Log(kLevelInfo, msg, attrs);
    }
    void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        Log(kLevelWarn, msg, attrs);
    }
    void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
        Log(kLevelError, msg, attrs);
    }

  private:
    // The logger's attributes, already formatted as " k=v k=v"; shared by derived copies.
    std::shared_ptr<const std::string> attrs_;
};

// The root structured logger.
Logger Log();

// Minimum level of the structured logger; records below it are dropped. Default INFO.
void SetLevel(int level);
int GetLevel();
// "DEBUG", "INFO", "WARN", "ERROR" in any case, optionally followed by +N or -N.
Result<int> ParseLevel(std::string_view text);
// The level's name as the log line shows it: "INFO", "INFO+2", "WARN-1".
std::string LevelName(int level);

// One unfiltered line: "YYYY/MM/DD HH:MM:SS msg".
void PlainLog(std::string_view msg);
template <class... A> void PlainLogf(fmt::format_string<A...> f, A &&...a) {
    PlainLog(fmt::format(f, std::forward<A>(a)...));
}

// Where finished lines (with their newline) go: a descriptor (default 2), or, when a
// writer is set, that function. Both are for start-up and tests; a writer is called under
// the log's writer lock and must not log.
void SetLogFd(int fd);
using LogWriter = std::function<void(std::string_view line)>;
void SetLogWriter(LogWriter writer);

} // namespace oxa::base
