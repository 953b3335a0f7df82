#include "app/FileWatcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/FloatFormat.hpp"

namespace qm {

namespace {

// What changes a watched file inside its folder, or the folder itself.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR;
// How often a folder that is gone is looked for again.
constexpr double kRearmSeconds = 0.25;

std::filesystem::path resolvedFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    return ec ? folder : resolved;
}

} // namespace

std::shared_ptr<FileWatcher> FileWatcher::create(std::shared_ptr<AppHost> host, std::vector<Path> files,
                                                 double settle, ChangeCallback onChange) {
    auto watcher = std::make_shared<FileWatcher>(Token{}, std::move(host), std::move(files), settle,
                                                 std::move(onChange));
    watcher->start();
    return watcher;
}

FileWatcher::FileWatcher(Token, std::shared_ptr<AppHost> host, std::vector<Path> files, double settle,
                         ChangeCallback onChange)
    : host_(std::move(host)), onChange_(std::move(onChange)), settle_(settle) {
    for (const Path& f : files) files_.push_back(standardized(f));
    for (const Path& f : files_) lastSignature_[f] = signature(f);
}

FileWatcher::~FileWatcher() {
    stop();
    // A waiting check would find no watcher; dropping it saves the host a call.
    if (debounce_) host_->cancel(*debounce_);
    if (rearm_) host_->cancel(*rearm_);
}

FileWatcher::Path FileWatcher::standardized(const Path& file) {
    std::error_code ec;
    Path absolute = std::filesystem::absolute(file, ec);
    return (ec ? file : absolute).lexically_normal();
}

std::string FileWatcher::signature(const Path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "missing";
    const double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
    return std::to_string(static_cast<std::int64_t>(st.st_size)) + "/" + formatFloat(mtime) + "/" +
           std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

std::set<FileWatcher::Path> FileWatcher::watchedFolders() const {
    std::set<Path> out;
    for (const auto& [folder, wd] : folderWatch_)
        if (wd >= 0) out.insert(folder);
    return out;
}

void FileWatcher::start() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return; // no watching, no message: reloading by hand still works
    for (const Path& f : files_) folderWatch_.emplace(resolvedFolder(f.parent_path()), -1);
    std::weak_ptr<FileWatcher> weak = weak_from_this();
    watch_ = host_->watchReadable(fd_, [weak] {
        if (const auto self = weak.lock()) self->readEvents();
    });
    armFolders(false);
}

void FileWatcher::stop() {
    if (watch_) host_->unwatch(*watch_);
    watch_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    folderWatch_.clear();
    watchFolder_.clear();
}

void FileWatcher::armFolders(bool markPending) {
    if (fd_ < 0) return;
    bool missing = false;
    bool added = false;
    for (auto& [folder, wd] : folderWatch_) {
        if (wd >= 0) continue;
        const int w = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents);
        if (w < 0) {
            missing = true;
            continue;
        }
        wd = w;
        watchFolder_[w] = folder;
        if (markPending) {
            // The folder came back: its files may have appeared before the watch did.
            for (const Path& f : files_)
                if (resolvedFolder(f.parent_path()) == folder) pending_.insert(f);
            added = true;
        }
    }
    if (missing) scheduleRearm();
    if (added && !pending_.empty()) schedule();
}

void FileWatcher::scheduleRearm() {
    if (rearm_) return;
    std::weak_ptr<FileWatcher> weak = weak_from_this();
    rearm_ = host_->schedule(kRearmSeconds, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->rearm_.reset();
        self->armFolders(true);
    });
}

void FileWatcher::readEvents() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    std::vector<std::string> paths;
    bool lostFolder = false;
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break; // EAGAIN once drained; errors end the read the same way
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += ssize_t(sizeof(inotify_event) + event.len);
            if (at > n) break;
            if (event.mask & IN_Q_OVERFLOW) {
                // Events were lost: every file may have changed.
                pending_.insert(files_.begin(), files_.end());
                continue;
            }
            const auto folder = watchFolder_.find(event.wd);
            if (folder == watchFolder_.end()) continue;
            if (event.mask & IN_MOVE_SELF) {
                // The folder moved away: its watch now follows it; drop it (IN_IGNORED follows) and re-arm.
                ::inotify_rm_watch(fd_, event.wd);
            }
            if (event.mask & IN_IGNORED) {
                // The folder is gone (deleted or moved): its files count as changed, and it is watched again
                // once it exists.
                for (const Path& f : files_)
                    if (resolvedFolder(f.parent_path()) == folder->second) pending_.insert(f);
                folderWatch_[folder->second] = -1;
                watchFolder_.erase(folder);
                lostFolder = true;
                continue;
            }
            if (event.len > 0) {
                const std::string leaf(name, ::strnlen(name, event.len));
                paths.push_back((folder->second / leaf).string());
            }
        }
    }
    if (lostFolder) armFolders(true);
    handle(paths);
}

void FileWatcher::handle(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        // Most events name other files of the folders (an editor's temporaries): compare the names first.
        const Path name = Path(p).filename();
        if (std::none_of(files_.begin(), files_.end(), [&](const Path& f) { return f.filename() == name; }))
            continue;
        const Path u = standardized(p);
        for (const Path& f : files_) {
            if (u.filename() != f.filename()) continue;
            if (u == f || resolvedFolder(u.parent_path()) == resolvedFolder(f.parent_path()))
                pending_.insert(f);
        }
    }
    if (!pending_.empty()) schedule();
}

void FileWatcher::schedule() {
    if (debounce_) host_->cancel(*debounce_);
    std::map<Path, std::string> snapshot;
    for (const Path& f : pending_) snapshot[f] = signature(f);
    std::weak_ptr<FileWatcher> weak = weak_from_this();
    debounce_ = host_->schedule(settle_, [weak, snapshot = std::move(snapshot)] {
        // The watcher stays alive for this run even when the report drops every other reference.
        if (const auto self = weak.lock()) self->settleCheck(snapshot);
    });
}

void FileWatcher::settleCheck(const std::map<Path, std::string>& snapshot) {
    debounce_.reset();
    for (const auto& [file, sig] : snapshot) {
        if (signature(file) != sig) {
            schedule(); // still being written
            return;
        }
    }
    std::vector<Path> changed;
    for (const Path& f : files_) {
        if (pending_.count(f) == 0) continue;
        const auto last = lastSignature_.find(f);
        if (last == lastSignature_.end() || last->second != signature(f)) changed.push_back(f);
    }
    pending_.clear();
    if (changed.empty()) return;
    for (const Path& f : changed) lastSignature_[f] = signature(f);
    // Nothing of the watcher is touched after the report: it may reload and replace this watcher.
    const ChangeCallback report = onChange_;
    report(changed);
}

} // namespace qm
