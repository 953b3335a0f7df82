#pragma once
// Watches a few files through inotify on their parent folders, waits until a burst of changes has settled,
// and reports the files whose signature (size, modification time, inode) really changed.
//
// Owned through std::shared_ptr (`create`); main thread only. The inotify descriptor is read from the host's
// descriptor watch, and the settle check is a task of the host's scheduler; both hold the watcher weakly and
// strongly for as long as they run, so the callback may drop the last other reference (a reload replacing the
// watcher) and the watcher ends only after its report has returned.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/AppHost.hpp"

namespace qm {

class FileWatcher final : public std::enable_shared_from_this<FileWatcher> {
    struct Token {};

public:
    using Path = std::filesystem::path;
    using ChangeCallback = std::function<void(const std::vector<Path>& changed)>;

    // Starts watching at once; a watcher whose inotify descriptor cannot be made stays silent.
    static std::shared_ptr<FileWatcher> create(std::shared_ptr<AppHost> host, std::vector<Path> files,
                                               double settle, ChangeCallback onChange);
    FileWatcher(Token, std::shared_ptr<AppHost> host, std::vector<Path> files, double settle,
                ChangeCallback onChange);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // "size/mtime/inode" of a file, or "missing" when it cannot be examined.
    static std::string signature(const Path& file);
    // The absolute path with "." and ".." resolved (links kept).
    static Path standardized(const Path& file);

    const std::vector<Path>& files() const { return files_; }
    // The folders that are watched now (resolved), each once.
    std::set<Path> watchedFolders() const;
    // Whether the inotify descriptor is open.
    bool running() const { return fd_ >= 0; }
    // Closes the descriptor; nothing more is reported.
    void stop();

    // Takes event paths (a folder path and the name an event named): matching watched files become pending
    // and the settle wait restarts.
    void handle(const std::vector<std::string>& paths);

private:
    void start();
    void schedule();
    void settleCheck(const std::map<Path, std::string>& snapshot);
    void readEvents();
    // Adds watches for the folders that have none; files of a folder watched anew become pending.
    void armFolders(bool markPending);
    void scheduleRearm();

    std::shared_ptr<AppHost> host_;
    std::vector<Path> files_;
    ChangeCallback onChange_;
    std::set<Path> pending_;
    std::map<Path, std::string> lastSignature_;
    std::optional<AppHost::TaskID> debounce_;
    std::optional<AppHost::TaskID> rearm_;
    double settle_ = 0.6;

    int fd_ = -1;
    std::optional<AppHost::WatchID> watch_;
    std::map<Path, int> folderWatch_; // resolved folder -> watch descriptor (-1 while unarmed)
    std::map<int, Path> watchFolder_; // watch descriptor -> resolved folder
};

} // namespace qm
