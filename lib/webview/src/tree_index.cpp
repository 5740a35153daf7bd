#include "tree_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace veltrane::webview {

namespace {

// Folders deeper than this below a tree are not indexed (the tree then counts as unwatched); the
// program's folders are far shallower, and the bound keeps the walk's open descriptors few.
constexpr int MAX_DEPTH = 64;
// Rounds of reading notices and settling unsure folders before a question is given up on.
constexpr int MAX_ROUNDS = 64;
constexpr std::uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

}  // namespace

TreeIndex::TreeIndex(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}

TreeIndex::~TreeIndex() { reset(); }

void TreeIndex::reset() {
  for (auto& [wd, dir] : dirs_)
    if (dir.root_fd >= 0) ::close(dir.root_fd);
  if (notify_fd_ >= 0) ::close(notify_fd_);
  notify_fd_ = -1;
  dirs_.clear();
  dir_watch_.clear();
  names_.clear();
  counts_.clear();
  moves_.clear();
  unsure_.clear();
  unwatched_ = false;
}

std::vector<std::optional<TreeIndex::FileId>> TreeIndex::root_ids() const {
  std::vector<std::optional<FileId>> out;
  for (const auto& root : roots_) {
    struct stat st{};
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out.emplace_back(FileId{st.st_dev, st.st_ino});
    else
      out.emplace_back();
  }
  return out;
}

void TreeIndex::rebuild() {
  reset();
  broken_ = false;
  notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd_ < 0) {
    unwatched_ = true;
    return;
  }
  root_ids_.clear();
  for (const auto& root : roots_) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      // A root that is not there holds nothing; its coming is seen as a changed root.
      if (fd >= 0) ::close(fd);
      root_ids_.emplace_back();
      continue;
    }
    root_ids_.emplace_back(FileId{st.st_dev, st.st_ino});
    add_dir(-1, root.string(), fd, 0);
  }
}

// Watches the folder open at `fd` (taken over) before reading it, so that whatever changes in it
// after its entries are read has a notice, then indexes its entries and its folders below.
bool TreeIndex::add_dir(int parent, const std::string& name, int fd, int depth) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    unwatched_ = true;
    return false;
  }
  const FileId id{st.st_dev, st.st_ino};
  if (dir_watch_.contains(id)) {  // one tree inside another, or a root named twice
    ::close(fd);
    return true;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int wd = ::inotify_add_watch(notify_fd_, self, WATCHED);
  if (wd < 0 || dirs_.contains(wd)) {
    ::close(fd);
    unwatched_ = true;
    return false;
  }
  dirs_[wd] = Dir{parent, name, id, parent < 0 ? fd : -1};
  dir_watch_[id] = wd;
  DIR* stream = ::fdopendir(parent < 0 ? ::dup(fd) : fd);
  if (!stream) {
    if (parent >= 0) ::close(fd);
    unwatched_ = true;
    return false;
  }
  while (const dirent* e = ::readdir(stream)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    ++entries_read_;
    struct stat es{};
    if (::fstatat(::dirfd(stream), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the read: the change that took it has a notice, queued or on its way.
      if (errno == ENOENT)
        unsure_.insert(wd);
      else
        unwatched_ = true;
      continue;
    }
    set_name(wd, entry, FileId{es.st_dev, es.st_ino});
    if (!S_ISDIR(es.st_mode)) continue;
    if (depth >= MAX_DEPTH) {
      unwatched_ = true;
      continue;
    }
    const int sub = ::openat(::dirfd(stream), e->d_name, DIR_FLAGS);
    if (sub >= 0)
      add_dir(wd, entry, sub, depth + 1);
    else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
      unsure_.insert(wd);
    else
      unwatched_ = true;
  }
  ::closedir(stream);
  return true;
}

void TreeIndex::count(const FileId& id, int by) {
  if ((counts_[id] += by) <= 0) counts_.erase(id);
}

void TreeIndex::set_name(int wd, const std::string& name, std::optional<FileId> id) {
  auto& names = names_[wd];
  auto it = names.find(name);
  if (id) count(*id, 1);
  if (it != names.end()) {
    count(it->second, -1);
    if (id)
      it->second = *id;
    else
      names.erase(it);
  } else if (id) {
    names.emplace(name, *id);
  }
}

std::optional<TreeIndex::FileId> TreeIndex::take_name(int wd, const std::string& name) {
  auto names = names_.find(wd);
  if (names == names_.end()) return std::nullopt;
  auto it = names->second.find(name);
  if (it == names->second.end()) return std::nullopt;
  FileId id = it->second;
  names->second.erase(it);
  return id;
}

void TreeIndex::drop_dir(int wd) {
  auto dir = dirs_.find(wd);
  if (dir == dirs_.end()) return;
  if (auto names = names_.find(wd); names != names_.end()) {
    for (const auto& [name, id] : names->second) count(id, -1);
    names_.erase(names);
  }
  dir_watch_.erase(dir->second.id);
  if (dir->second.root_fd >= 0) ::close(dir->second.root_fd);
  dirs_.erase(dir);
}

// The watched folder opened by the names the index knows, from its root, checked to be the folder
// that was watched; -1 when it moved and its move is not read yet.
int TreeIndex::open_dir(int wd) const {
  std::vector<const Dir*> chain;
  for (int w = wd;;) {
    auto it = dirs_.find(w);
    if (it == dirs_.end() || chain.size() > MAX_DEPTH + 1) return -1;
    chain.push_back(&it->second);
    if (it->second.parent < 0) break;
    w = it->second.parent;
  }
  int fd = ::openat(chain.back()->root_fd, ".", DIR_FLAGS);
  for (size_t i = chain.size() - 1; fd >= 0 && i-- > 0;) {
    const int next = ::openat(fd, chain[i]->name.c_str(), DIR_FLAGS);
    ::close(fd);
    fd = next;
  }
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || FileId{st.st_dev, st.st_ino} != chain.front()->id)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reading a folder takes its lock, which a rename, link or removal in it holds until its notices
// are queued: once this returns, every change under way in the folder has its notice queued.
bool TreeIndex::barrier(int wd) {
  const int fd = open_dir(wd);
  if (fd < 0) return false;
  char buf[1024];
  (void)!::getdents64(fd, buf, sizeof buf);
  ::close(fd);
  return true;
}

// The name's status now, read after its notice: the index learns names only from the file system
// itself, never from what a notice implies.
void TreeIndex::restat(int wd, const std::string& name) {
  const int fd = open_dir(wd);
  if (fd < 0) {
    broken_ = true;
    return;
  }
  ++entries_read_;
  struct stat st{};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      unsure_.insert(wd);
    else
      unwatched_ = true;
    set_name(wd, name, std::nullopt);
    ::close(fd);
    return;
  }
  const FileId id{st.st_dev, st.st_ino};
  set_name(wd, name, id);
  if (S_ISDIR(st.st_mode)) {
    if (auto known = dir_watch_.find(id); known != dir_watch_.end()) {
      // A folder moved inside the trees keeps its watch and entries; only its place changes.
      auto& dir = dirs_[known->second];
      if (dir.parent >= 0) {
        dir.parent = wd;
        dir.name = name;
      }
    } else {
      int depth = 0;
      for (int w = wd; w >= 0 && depth <= MAX_DEPTH; ++depth) w = dirs_[w].parent;
      const int sub = ::openat(fd, name.c_str(), DIR_FLAGS);
      if (sub < 0) {
        unsure_.insert(wd);
      } else if (depth > MAX_DEPTH) {
        ::close(sub);
        unwatched_ = true;
      } else {
        add_dir(wd, name, sub, depth);
      }
    }
  }
  ::close(fd);
}

void TreeIndex::handle(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    broken_ = true;
    return;
  }
  auto dir = dirs_.find(wd);
  if (dir == dirs_.end()) return;
  if (mask & IN_IGNORED) {
    drop_dir(wd);
    return;
  }
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    if (dir->second.parent < 0) broken_ = true;
    return;
  }
  if (mask & IN_DELETE) {
    set_name(wd, name, std::nullopt);
  } else if (mask & IN_MOVED_FROM) {
    // Still counted until the move's arrival is read, or it is settled that there is none.
    moves_[cookie] = Move{take_name(wd, name), (mask & IN_ISDIR) != 0, wd, false};
  } else if (mask & (IN_CREATE | IN_MOVED_TO)) {
    std::optional<Move> from;
    if (mask & IN_MOVED_TO)
      if (auto m = moves_.find(cookie); m != moves_.end()) {
        from = m->second;
        moves_.erase(m);
      }
    restat(wd, name);
    if (from && from->id) count(*from->id, -1);
  }
}

void TreeIndex::drain() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) broken_ = true;
      return;
    }
    for (const char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      handle(e->wd, e->mask, e->cookie, e->len ? std::string(e->name) : std::string());
      p += sizeof(inotify_event) + e->len;
    }
    if (broken_) return;
  }
}

// The file has a name in the trees that no unsettled move took away.
bool TreeIndex::counted_outside_moves(const FileId& id) const {
  auto c = counts_.find(id);
  if (c == counts_.end()) return false;
  int moving = 0;
  for (const auto& [cookie, move] : moves_) moving += move.id == id;
  return c->second > moving;
}

std::optional<bool> TreeIndex::holds(dev_t device, ino_t inode) {
  const FileId id{device, inode};
  if (!broken_ && root_ids() != root_ids_) broken_ = true;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    if (broken_ || unwatched_) return std::nullopt;
    drain();
    if (broken_) return std::nullopt;
    if (counted_outside_moves(id)) return true;
    // A move whose folder was read since, with no arrival read after that, left the trees.
    for (auto m = moves_.begin(); m != moves_.end();) {
      if (!m->second.barriered) {
        ++m;
        continue;
      }
      if (m->second.is_dir)
        broken_ = true;  // its entries left with it: walk again
      else if (m->second.id)
        count(*m->second.id, -1);
      m = moves_.erase(m);
    }
    if (broken_) return std::nullopt;
    std::set<int> unsure = std::move(unsure_);
    unsure_.clear();
    for (auto& [cookie, move] : moves_) {
      unsure.insert(move.from);
      move.barriered = true;
    }
    if (unsure.empty()) return counts_.contains(id);  // settled
    for (int wd : unsure)
      if (dirs_.contains(wd) && !barrier(wd)) broken_ = true;
  }
  return std::nullopt;
}

}  // namespace veltrane::webview
