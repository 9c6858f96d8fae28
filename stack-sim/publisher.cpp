/*
 * Walks a local file or directory tree and builds the objects that describe it, all in memory.
 * build_published checks and resolves the requested path, then starts a Walker on it. The walker's
 * dir() recurses into directories and calls file() for regular files, and both end in add(), which
 * serializes an object and collects it. Any error ends the whole walk, so a caller gets either the
 * complete set from take() or no objects at all.
 */
#include "stack-sim/publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "stack-sim/tree.h"
#include "stack/hash.h"
#include "stack/stack_time.h"
#include "stack/standard_objects.h"

namespace stack_sim {

namespace fs = std::filesystem;
using stack::ObjId;
using stack::StackError;
using stack::StackErrorCode;
using stack::StackResult;

namespace {

// Deeper trees than this are refused rather than risking the thread's stack.
constexpr int kMaxDepth = 256;
// Size of one read, independent of the chunk size: with 4 MiB chunks, 64 full reads fill one
// chunk.
constexpr std::size_t kReadSize = 64 * 1024;

// Takes the error number as an argument so that it serves both errno and the value of a
// std::error_code.
StackError io_error(const std::string& what, const fs::path& p, int err) {
  return StackError(StackErrorCode::IoError,
                    "cannot " + what + " " + p.string() + ": " + std::strerror(err));
}

// Adds seconds and nanoseconds before converting, so the sub-second part survives as far as the
// system clock's resolution allows.
std::uint64_t mtime_of(const struct stat& st) {
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return stack::stack_time(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// Owns the descriptor opened in file(), which has many early returns. It cannot be copied, since a
// second owner would close the same descriptor number twice.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// State of one walk. It keeps a reference to the request, which must outlive it, and gathers
// objects until take() moves them out.
class Walker {
 public:
  explicit Walker(const PublishRequest& request) : request_(request) {}

  // Streams the file once, feeding each read both to the hash of the whole file and to the hash of
  // the current chunk, so memory grows with the number of chunk ids and not with the content.
  // O_NOFOLLOW makes a link as last path element fail, so callers pass resolved targets.
  StackResult<ObjId> file(const fs::path& p) {
    // O_NONBLOCK: a pipe swapped in after the type check must not hang the walk.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return common::unexpected(io_error("open", p, errno));
    FileCloser closer(fd);
    struct stat st {};
    // Checks the open descriptor rather than the path, so the type and modification time belong to
    // the very file that is read below.
    if (::fstat(fd, &st) != 0) return common::unexpected(io_error("stat", p, errno));
    if (!S_ISREG(st.st_mode)) {
      return common::unexpected(
          StackError(StackErrorCode::InvalidParam, p.string() + " is no longer a regular file"));
    }

    stack::Sha256 whole;
    std::optional<stack::Sha256> chunk;
    std::uint64_t chunk_fill = 0;
    std::uint64_t len = 0;
    std::vector<ObjId> chunks;
    std::vector<std::uint8_t> buf(kReadSize);
    // Names the current chunk and clears the state for the next one. Must run only while `chunk`
    // holds a value.
    auto end_chunk = [&] {
      chunks.push_back(
          stack::chunk_id_from_digest(chunk->finish(), static_cast<std::uint32_t>(chunk_fill)));
      chunk.reset();
      chunk_fill = 0;
    };
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        // A signal interrupted the read before any data arrived; try again.
        if (errno == EINTR) continue;
        return common::unexpected(io_error("read", p, errno));
      }
      if (n == 0) break;
      auto data = std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n));
      whole.update(data);
      len += data.size();
      // One read may end a chunk and begin others. With chunk_size 4 and a 10-byte read, the
      // pieces taken are 4, 4 and 2 bytes; the last stays open until more data or the end of the
      // file.
      while (!data.empty()) {
        if (!chunk) chunk.emplace();
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(data.size(), request_.chunk_size - chunk_fill));
        chunk->update(data.first(take));
        chunk_fill += take;
        data = data.subspan(take);
        if (chunk_fill == request_.chunk_size) end_chunk();
      }
    }
    // Closes a short last chunk. It is unset for an empty file or an exact multiple of chunk_size,
    // so no zero-length chunk is listed.
    if (chunk) end_chunk();
    bytes_ += len;
    auto obj =
        stack::new_file(request_.owner, len, whole.finish(), std::move(chunks), mtime_of(st));
    return add(obj);
  }

  // Publishes the children first and then the map naming them. `tree_root` must be a canonical
  // path, because link targets are compared with it as text; `depth` is 0 for the published
  // directory itself.
  StackResult<ObjId> dir(const fs::path& p, const fs::path& tree_root, int depth) {
    if (depth > kMaxDepth) {
      return common::unexpected(StackError(
          StackErrorCode::OutOfLimit, "directories nested deeper than " +
                                          std::to_string(kMaxDepth) + " levels at " + p.string()));
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return common::unexpected(io_error("stat", p, errno));
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec) return common::unexpected(io_error("list", p, ec.value()));
    // Sorted by name, so the order in which the file system lists the children has no influence on
    // the map.
    std::map<std::string, ObjId> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path child = it->path();
      // Looks at the entry itself without following links, which lets links take their own branch
      // below.
      const auto type = it->symlink_status(ec).type();
      if (ec) return common::unexpected(io_error("stat", child, ec.value()));
      std::optional<ObjId> id;
      if (type == fs::file_type::regular) {
        STACK_TRY_ASSIGN(id, file(child));
      } else if (type == fs::file_type::directory) {
        STACK_TRY_ASSIGN(id, dir(child, tree_root, depth + 1));
      } else if (type == fs::file_type::symlink) {
        std::error_code lec;
        const fs::path target = fs::canonical(child, lec);
        // The target is fully resolved here, so a chain of links is judged by where it ends. The
        // file is read through the target path but entered under the link's name.
        if (!lec && is_within(target.native(), tree_root.native()) &&
            fs::is_regular_file(target, lec)) {
          STACK_TRY_ASSIGN(id, file(target));
        }
      }
      // `id` stays empty for kinds that are left out, and these get no entry.
      if (id) entries.emplace(child.filename().string(), *id);
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop like a
    // complete listing. Without this check a partial directory would be published.
    if (ec) return common::unexpected(io_error("list", p, ec.value()));
    auto map = stack::new_object_map(request_.owner, std::move(entries), mtime_of(st));
    if (!map) {
      return common::unexpected(StackError(
          map.error().code(), "cannot publish " + p.string() + ": " + map.error().msg()));
    }
    return add(map.value());
  }

  // Moves the objects out, so it is the last call on a walker.
  Published take(ObjId root) { return Published{root, std::move(objects_), bytes_}; }

 private:
  // Serializes and stores an object the first time its id appears. dir() gets here after its
  // children have, which gives the children-first order.
  template <class Obj>
  StackResult<ObjId> add(const Obj& obj) {
    STACK_TRY_ASSIGN(ObjId id, obj.object_id());
    if (seen_.insert(id).second) {
      STACK_TRY_ASSIGN(auto bytes, obj.to_vec());
      objects_.push_back(Store::NewObject{id, std::move(bytes)});
    }
    return id;
  }

  const PublishRequest& request_;
  std::set<ObjId> seen_;
  std::vector<Store::NewObject> objects_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

StackResult<Published> build_published(const PublishRequest& request) {
  // With 0, file() would take empty pieces and its inner loop would never advance.
  if (request.chunk_size == 0) {
    return common::unexpected(StackError(StackErrorCode::InvalidParam, "chunk_size must be > 0"));
  }
  const StackError not_valid(StackErrorCode::InvalidParam,
                             request.local_path + " is not valid file or dir");
  if (request.local_path.empty()) return common::unexpected(not_valid);
  std::error_code ec;
  const fs::path path(request.local_path);
  // Follows links, so a link to a file or directory counts as what it leads to.
  const auto type = fs::status(path, ec).type();
  if (ec || (type != fs::file_type::regular && type != fs::file_type::directory)) {
    return common::unexpected(not_valid);
  }
  // Everything after this uses the resolved path: the root check sees through links and "..", and
  // dir() gets the canonical tree root it needs.
  const fs::path canon = fs::canonical(path, ec);
  if (ec) return common::unexpected(not_valid);
  if (request.publish_root) {
    // The weak form also accepts a root whose last elements do not exist.
    const fs::path root = fs::weakly_canonical(*request.publish_root, ec);
    if (ec || !is_within(canon.native(), root.native())) {
      return common::unexpected(StackError(StackErrorCode::PermissionDenied,
                                           request.local_path + " is outside the publish root"));
    }
  }
  Walker walker(request);
  STACK_TRY_ASSIGN(ObjId root, type == fs::file_type::regular ? walker.file(canon)
                                                              : walker.dir(canon, canon, 0));
  return walker.take(root);
}

}  // namespace stack_sim
