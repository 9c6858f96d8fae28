/*
 * Makes a device identity, stores it as two files and reads the description back.
 * new_device_identity builds it in memory, and write_device_files encodes it and hands both parts
 * to write_file. read_device_desc checks the kind and size of the file before it allocates, then
 * leaves the bytes to decode_device.
 */
#include "stack/device_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "stack/hash.h"

namespace stack {
namespace {

StackError io_error(const std::filesystem::path& path, const std::string& what) {
  return StackError(StackErrorCode::IoError, what + " " + path.string());
}

// Writes through a descriptor opened with the final mode, so the secret is never readable by
// others, not even for a moment.
StackResult<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             mode_t mode) {
  std::error_code ec;
  // A bare file name has no parent, and there is nothing to create for it. A directory that
  // already exists is no error.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return common::unexpected(io_error(path.parent_path(), "cannot create " + ec.message()));
  // The umask may clear bits of `mode` here; the fchmod below sets it exactly, before the first
  // byte is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return common::unexpected(io_error(path, std::string("cannot open: ") + std::strerror(errno)));
  // An existing file keeps its old mode through O_CREAT: set it.
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    return common::unexpected(io_error(path, "cannot set the mode of"));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from `done`. An interrupted
    // call is repeated from the same place, and a result of 0 counts as failure so that the loop
    // cannot spin.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return common::unexpected(io_error(path, "cannot write"));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return common::unexpected(io_error(path, "cannot close"));
  return {};
}

}  // namespace

StackResult<DeviceObject> decode_device(std::span<const std::uint8_t> bytes) {
  return DeviceObject::from_bytes(bytes);
}

StackResult<DeviceObject> read_device_desc(const std::filesystem::path& path) {
  std::error_code ec;
  // A failed lookup also gives false, so it ends as NotFound, just as a directory does.
  if (!std::filesystem::is_regular_file(path, ec))
    return common::unexpected(
        StackError(StackErrorCode::NotFound, "no device description at " + path.string()));
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return common::unexpected(io_error(path, "cannot stat"));
  // Checked before the buffer is allocated. Exactly 1048576 bytes still pass.
  if (size > kMaxDeviceDescSize)
    return common::unexpected(
        StackError(StackErrorCode::OutOfLimit, "device description too large: " + path.string()));
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // If the file shrank after its size was taken, the read comes up short and is refused here.
  if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size()))
    return common::unexpected(io_error(path, "cannot read"));
  return decode_device(bytes);
}

DeviceIdentity new_device_identity(const ObjId& owner, std::string name,
                                   std::uint64_t create_time) {
  DeviceIdentity id;
  // The return type has no room for an error, and going on could leave the zero-initialised secret
  // in use.
  if (RAND_bytes(id.secret.data(), static_cast<int>(id.secret.size())) != 1) std::abort();
  auto pub = sha256(id.secret);
  // The unique id keeps two devices made in the same microsecond apart.
  std::string unique = ObjId(pub).to_base58().substr(0, 16);
  id.device = new_device(owner, PublicKey{0, {pub.begin(), pub.end()}}, DeviceDescContent::kOod,
                         std::move(unique), std::move(name), create_time);
  return id;
}

StackResult<void> write_device_files(const DeviceIdentity& identity,
                                     const std::filesystem::path& desc_path,
                                     const std::filesystem::path& sec_path) {
  // Encoding comes first, so an object that cannot be encoded leaves both files as they were.
  STACK_TRY_ASSIGN(auto desc, identity.device.to_vec());
  // The secret goes before the description: if it cannot be written, the existing description is
  // not replaced.
  STACK_TRY(write_file(sec_path, identity.secret, 0600));
  return write_file(desc_path, desc, 0644);
}

}  // namespace stack
