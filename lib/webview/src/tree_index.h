// Which files (device, inode) the denied folders hold, kept current as the folders change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrane::webview {

// The files of a few folder trees, indexed by device and inode, and kept current by the kernel's
// change notices on every folder of the trees, so that asking whether a file is one of them costs
// the changes since the last question, not a walk of the trees. Not thread-safe: the owner locks.
//
// Why no rename or link can slip past it:
//  - A rename inside the trees leaves the file in the trees; the index learns names only from a
//    status read after the notice of a change, and a name's last change before a question has
//    either been read (its notice is queued before the call that made it returns) or is still
//    under way, holding the folder's lock.
//  - A notice the index cannot yet settle marks the folder unsure: a name that vanished before
//    its status could be read (a later change is under way), or a move away whose arrival is not
//    queued yet. The kernel queues both halves of a rename before it lets go of the folders'
//    locks, so reading an unsure folder (which takes its lock) and then the queue again settles
//    it: a move that still has no arrival left the trees.
//  - A file that is moved out keeps its place until its move is settled, so while it moves it is
//    still counted; nothing is dropped before the kernel has said where it went.
//  - A file that gains a name elsewhere (a hard link made into Downloads) needs no notice here:
//    every file of the trees is indexed, whatever its link count.
//  - When the notices cannot be trusted (the queue overflowed, a folder moved or vanished under
//    the index, a root was replaced), the index answers nothing more and needs_walk() says so:
//    the owner builds a new index from a fresh walk, with each folder watched before it is read.
// A walk reads every entry of the trees, so it is made by build(), never by a question.
// The answer is "unknown" when the trees keep changing faster than they settle, when they cannot
// be watched (the watch limit), or when the index needs a walk: the caller refuses then.
class TreeIndex {
 public:
  explicit TreeIndex(std::vector<std::filesystem::path> roots);
  ~TreeIndex();
  TreeIndex(const TreeIndex&) = delete;
  TreeIndex& operator=(const TreeIndex&) = delete;

  // Walks the trees, watching each folder before it is read.
  void build() { rebuild(); }
  // True when the file is in a tree now, false when it is not, nothing when that cannot be told.
  std::optional<bool> holds(dev_t device, ino_t inode);
  // The notices can no longer be trusted (or the trees were never walked): only build() helps.
  bool needs_walk() const { return broken_; }
  // The folder entries read so far (walks and status reads after notices), for the tests and the
  // benchmark to see that a question about a quiet tree reads none.
  std::uint64_t entries_read() const { return entries_read_; }

 private:
  using FileId = std::pair<dev_t, ino_t>;
  struct Dir {
    int parent = -1;  // the watch of the folder above; -1 for a root
    std::string name;
    FileId id;
    int root_fd = -1;  // roots only: the root held open
  };
  struct Move {
    std::optional<FileId> id;
    bool is_dir = false;
    int from = -1;
    bool barriered = false;
  };

  void rebuild();
  void reset();
  bool add_dir(int parent, const std::string& name, int fd, int depth);
  void drain();
  void handle(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name);
  void restat(int wd, const std::string& name);
  void set_name(int wd, const std::string& name, std::optional<FileId> id);
  std::optional<FileId> take_name(int wd, const std::string& name);
  void count(const FileId& id, int by);
  bool counted_outside_moves(const FileId& id) const;
  void drop_dir(int wd);
  int open_dir(int wd) const;
  bool barrier(int wd);
  std::vector<std::optional<FileId>> root_ids() const;

  std::vector<std::filesystem::path> roots_;
  std::vector<std::optional<FileId>> root_ids_;
  int notify_fd_ = -1;
  bool broken_ = true;      // not walked yet, or the notices can no longer be trusted
  bool unwatched_ = false;  // some folder could not be watched or read
  std::unordered_map<int, Dir> dirs_;
  std::map<FileId, int> dir_watch_;
  std::unordered_map<int, std::unordered_map<std::string, FileId>> names_;
  std::map<FileId, int> counts_;
  std::unordered_map<std::uint32_t, Move> moves_;
  std::set<int> unsure_;
  std::uint64_t entries_read_ = 0;
};

}  // namespace veltrane::webview
