#pragma once
// Everything the session asks of the platform, behind one interface: the Qt face implements it over its
// event loop, the tests with a fake clock. The session calls it only on the main thread, and the host calls
// back only on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The saved preferences, a persistent key-value store (QSettings in the app, a map in the tests). Reads use
// the store's own conversions, as the platform's user defaults do. Main thread only.
class Preferences {
public:
    virtual ~Preferences() = default;
    // The store holds a value under `key`, of any type.
    virtual bool contains(std::string_view key) const = 0;
    // The value as a boolean, integer or double; an absent key reads as false or 0.
    virtual bool boolValue(std::string_view key) const = 0;
    virtual std::int64_t intValue(std::string_view key) const = 0;
    virtual double doubleValue(std::string_view key) const = 0;
    // Stores a value at once, as a boolean, integer or double object.
    virtual void setBool(std::string_view key, bool value) = 0;
    virtual void setInt(std::string_view key, std::int64_t value) = 0;
    virtual void setDouble(std::string_view key, double value) = 0;
};

// The open panel's request: one file of the given extension, starting in a folder, with a message.
struct OpenPanelRequest {
    std::string fileExtension;
    std::optional<std::filesystem::path> startFolder;
    std::string message;
};

// The save panel's request: a PNG file, a suggested name and a message.
struct SavePanelRequest {
    std::string fileExtension;
    std::string suggestedName;
    std::string message;
};

class AppHost {
public:
    using Work = std::function<void()>;
    using TaskID = std::uint64_t;
    using WatchID = std::uint64_t;
    using PathCallback = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~AppHost() = default;

    // Seconds of the monotonic media clock (the frame clock of the draw loop).
    virtual double mediaTime() = 0;
    // Seconds since 1970-01-01 00:00 UTC of the wall clock (dates, durations of loads and renders).
    virtual double wallTime() = 0;

    // Runs `work` on the main thread `delaySeconds` from now (0: after the current work returns); the id
    // cancels it while it waits.
    virtual TaskID schedule(double delaySeconds, Work work) = 0;
    // Drops a waiting task; an id that already ran or was cancelled is ignored.
    virtual void cancel(TaskID task) = 0;

    // The saved preferences store.
    virtual Preferences& preferences() = 0;

    // Shows the open panel without blocking; `done` gets the chosen file, or nothing when cancelled.
    virtual void presentOpenPanel(const OpenPanelRequest& request, PathCallback done) = 0;
    // Shows the save panel without blocking; `done` gets the chosen file, or nothing when cancelled.
    virtual void presentSavePanel(const SavePanelRequest& request, PathCallback done) = 0;

    // Clears the clipboard and puts `text` on it as plain text.
    virtual void setClipboardText(const std::string& text) = 0;
    // The system beep.
    virtual void beep() = 0;

    // Calls `readable` on the main thread whenever descriptor `fd` has data to read (level-triggered), until
    // unwatched; unwatching from inside `readable` is allowed. The descriptor stays the caller's.
    virtual WatchID watchReadable(int fd, Work readable) = 0;
    virtual void unwatch(WatchID watch) = 0;

    // Writes one line and a line break to standard output (line-buffered).
    virtual void printLine(const std::string& line) = 0;
    // Flushes standard output and ends the process at once with `status` (the QA modes' exits).
    virtual void exitProcess(int status) = 0;
    // Ends the application through its normal shutdown (the preview snapshot).
    virtual void terminate() = 0;
};

} // namespace qm
