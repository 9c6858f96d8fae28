// Turns a local file or directory into named objects, the way the transfer service publishes:
// a regular file becomes a file object whose body lists its chunk ids (the file is cut into
// chunk_size pieces, each named by its length and SHA-256; chunk data is not kept), a directory
// becomes an object map naming its children, recursively.
//
// Symbolic links: the published path itself may be a link (it is resolved, the caller named
// it). Below it, a link is published only when it leads to a regular file inside the published
// directory; links to directories (which could loop), out of the tree, or dangling are left out,
// as are sockets, pipes and devices.
//
// Files and object maps carry no create time, and their bodies use the file's modification time,
// so publishing an unchanged tree again yields the same ids and the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stack-sim/store.h"

namespace stack_sim {

struct PublishRequest {
  std::string local_path;
  std::optional<stack::ObjId> owner;  // owner of every object made
  std::uint32_t chunk_size = 4 * 1024 * 1024;
  // When set, the resolved path must lie inside this directory (PermissionDenied otherwise).
  std::optional<std::filesystem::path> publish_root;
};

struct Published {
  stack::ObjId root;
  std::vector<Store::NewObject> objects;  // each id once, children before their parents
  std::uint64_t bytes = 0;                // of the files read, each time it was read
};

// Reads the tree; stores nothing. A path that is neither a regular file nor a directory (or does
// not exist) fails with InvalidParam "<path> is not valid file or dir".
stack::StackResult<Published> build_published(const PublishRequest& request);

}  // namespace stack_sim
