/*
 * Tests publishing against real files in a temporary directory. Each test lays out a tree,
 * publishes it, and decodes the returned object bytes with the helpers below, so that ids,
 * serialized form and contents are checked together. The helpers record a failure and return an
 * empty value instead of stopping, which lets a test report further mismatches.
 */
#include "stack-sim/publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "stack-sim/test_support.h"
#include "stack/hash.h"

namespace stack_sim {
namespace {

using stack::ObjId;
using stack::StackErrorCode;
using testing::Bytes;
using testing::TempDir;

const ObjId kOwner = testing::id_of(0x33);

// The error text is evaluated only when the expectation fails, so reading r.error() here does not
// touch a successful result.
Published publish(const std::filesystem::path& p, std::uint32_t chunk_size = 4 * 1024 * 1024) {
  auto r = build_published(PublishRequest{p.string(), kOwner, chunk_size, std::nullopt});
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(r).value() : Published{};
}

// Returns a reference into `p`, so the Published must outlive its use; a missing id yields a
// shared empty buffer and a recorded failure.
const Bytes& bytes_of(const Published& p, const ObjId& id) {
  for (const auto& o : p.objects) {
    if (o.id == id) return o.bytes;
  }
  ADD_FAILURE() << "object " << id.to_base58() << " was not published";
  static const Bytes kNone;
  return kNone;
}

// Decodes the map and also checks its verification and owner, so each test that lists a directory
// covers these too.
std::map<std::string, ObjId> entries_of(const Published& p, const ObjId& id) {
  auto map = stack::ObjectMapObject::from_bytes(bytes_of(p, id));
  EXPECT_TRUE(map) << map.error().to_string();
  if (!map) return {};
  EXPECT_TRUE(stack::verify_object_map(*map));
  EXPECT_EQ(map->desc.owner, kOwner);
  return map->body->content.entries;
}

stack::FileObject file_of(const Published& p, const ObjId& id) {
  auto f = stack::FileObject::from_bytes(bytes_of(p, id));
  EXPECT_TRUE(f) << f.error().to_string();
  return f ? f.value() : stack::FileObject{};
}

// Covers nesting, an empty file, the order of objects and the stability of ids in one small tree.
TEST(Publisher, DirectoryBecomesNestedObjectMaps) {
  TempDir dir;
  dir.write("d/a", "alpha");
  dir.write("d/b", "");
  dir.write("d/s/c", "gamma");
  const auto published = publish(dir / "d");

  EXPECT_EQ(published.root.obj_type_code(), stack::obj_type::kObjectMap);
  const auto top = entries_of(published, published.root);
  ASSERT_EQ(top.size(), 3u);
  // Must stop the test on failure, because at() below throws for a missing name.
  ASSERT_TRUE(top.contains("a") && top.contains("b") && top.contains("s"));
  EXPECT_EQ(top.at("a").obj_type_code(), stack::obj_type::kFile);
  EXPECT_EQ(top.at("s").obj_type_code(), stack::obj_type::kObjectMap);
  const auto sub = entries_of(published, top.at("s"));
  ASSERT_EQ(sub.size(), 1u);
  ASSERT_TRUE(sub.contains("c"));

  const auto a = file_of(published, top.at("a"));
  EXPECT_EQ(a.desc.content.len, 5u);
  EXPECT_EQ(a.desc.content.hash, stack::sha256(Bytes{'a', 'l', 'p', 'h', 'a'}));
  EXPECT_EQ(a.desc.owner, kOwner);
  // "b" is empty, so no chunk was ever started for it.
  EXPECT_TRUE(file_of(published, top.at("b")).body->content.chunk_list.empty());
  // Children are listed before their parents, each object once.
  EXPECT_EQ(published.objects.back().id, published.root);
  // Three files (a, b, s/c) and two maps (s and d) make five.
  EXPECT_EQ(published.objects.size(), 5u);

  // Unchanged tree, same ids and bytes; a changed file changes its id and every map above it.
  const auto again = publish(dir / "d");
  // Nothing was written in between, so lengths, hashes and modification times are the same.
  EXPECT_EQ(again.root, published.root);
  EXPECT_EQ(bytes_of(again, again.root), bytes_of(published, published.root));
  dir.write("d/s/c", "gamma!");
  const auto changed = publish(dir / "d");
  // The new text is 6 bytes instead of 5, so the id of "c" changes, and with it the map "s" that
  // names it and the root that names "s". The untouched "a" keeps its id.
  EXPECT_NE(changed.root, published.root);
  EXPECT_EQ(entries_of(changed, changed.root).at("a"), top.at("a"));
  EXPECT_NE(entries_of(changed, changed.root).at("s"), top.at("s"));
}

// Rebuilds the expected chunk ids independently from the pieces "0123", "4567" and "89" and
// compares the whole list, order included.
TEST(Publisher, FileIsCutIntoHashedChunks) {
  TempDir dir;
  const std::string content = "0123456789";
  const auto path = dir.write("f", content);
  const auto published = publish(path, 4);
  const auto file = file_of(published, published.root);
  EXPECT_EQ(file.desc.content.len, 10u);
  std::vector<ObjId> want;
  for (std::size_t off = 0; off < content.size(); off += 4) {
    const auto piece = content.substr(off, 4);
    want.push_back(stack::chunk_id(Bytes(piece.begin(), piece.end())).value());
  }
  EXPECT_EQ(file.body->content.chunk_list, want);
  // 10 bytes cut by 4 leave 2 for the last chunk, and the id itself carries that length.
  EXPECT_EQ(stack::chunk_len(want.back()), 2u);
  EXPECT_EQ(published.objects.size(), 1u) << "chunk data is not kept";

  // A file that is an exact multiple of the chunk size has no empty last chunk.
  const auto exact = publish(dir.write("g", "01234567"), 4);
  EXPECT_EQ(file_of(exact, exact.root).body->content.chunk_list.size(), 2u);
}

// Four kinds of bad path give the same error: missing, a pipe, a dangling link and an empty path.
// The pipe is refused by its type before it would be opened.
TEST(Publisher, RefusesWhatIsNeitherFileNorDirectory) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  for (const auto& p : {dir / "missing", fifo, dir / "dangling", std::filesystem::path()}) {
    SCOPED_TRACE(p.string());
    auto r = build_published(PublishRequest{p.string(), kOwner, 4096, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StackErrorCode::InvalidParam);
    EXPECT_NE(r.error().msg().find("not valid file or dir"), std::string::npos);
  }
}

// Builds one link of each kind beside real content: to a file inside, to a file outside, to a
// parent directory and to a sibling directory, plus a pipe.
TEST(Publisher, SymlinksStayInsideThePublishedTree) {
  TempDir dir;
  dir.write("outside", "secret");
  dir.write("d/real", "inside");
  dir.write("d/sub/x", "x");
  std::filesystem::create_symlink(dir / "d" / "real", dir / "d" / "to_real");
  std::filesystem::create_symlink(dir / "outside", dir / "d" / "to_outside");
  std::filesystem::create_symlink(dir / "d", dir / "d" / "sub" / "loop");
  std::filesystem::create_symlink(dir / "d" / "sub", dir / "d" / "to_sub");
  ASSERT_EQ(::mkfifo((dir / "d" / "pipe").c_str(), 0600), 0);

  const auto published = publish(dir / "d");
  const auto top = entries_of(published, published.root);
  std::vector<std::string> names;
  for (const auto& [name, id] : top) names.push_back(name);
  // The entries come from a sorted map, so the expected names are in alphabetical order.
  EXPECT_EQ(names, (std::vector<std::string>{"real", "sub", "to_real"}));
  // The link is published by reading its target, which gives the same object as the target's own
  // entry.
  EXPECT_EQ(top.at("to_real"), top.at("real"));
  // Only "x" remains in "sub"; following "loop" would lead back to "d" without end.
  EXPECT_EQ(entries_of(published, top.at("sub")).size(), 1u) << "the loop link is left out";

  // The published path itself may be a link.
  std::filesystem::create_symlink(dir / "d", dir / "link_to_d");
  // The link lies beside "d" and not in it, so making it leaves the published tree unchanged.
  EXPECT_EQ(publish(dir / "link_to_d").root, published.root);
}

// A path is judged by where it resolves. "escape" lies in the allowed directory by name but leads
// to "other", and the ".." path starts with the allowed directory but leaves it.
TEST(Publisher, PublishRootConfinesThePath) {
  TempDir dir;
  dir.write("allowed/f", "1");
  dir.write("other/f", "2");
  std::filesystem::create_symlink(dir / "other", dir / "allowed" / "escape");
  const PublishRequest inside{(dir / "allowed" / "f").string(), kOwner, 4096, dir / "allowed"};
  EXPECT_TRUE(build_published(inside));
  for (const auto& p :
       {dir / "other" / "f", dir / "allowed" / "escape", dir / "allowed" / ".." / "other"}) {
    SCOPED_TRACE(p.string());
    // These paths all exist and are a file or directories, so they pass the earlier validity check
    // and the refusal comes from the root check.
    auto r = build_published(PublishRequest{p.string(), kOwner, 4096, dir / "allowed"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StackErrorCode::PermissionDenied);
  }
}

}  // namespace
}  // namespace stack_sim
