#include "auth/token_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "auth/token_crypto.h"
#include "common/debug_text.h"
#include "common/text_file.h"

namespace auth {
namespace {

namespace fs = std::filesystem;
using common::unexpected;

std::string os_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The file the command works on (a link is followed, so that the link stays), its folder
// locked for as long as the command runs, and what the file holds now.
struct Opened {
  std::string file;
  std::string folder;
  std::unique_ptr<Fd> lock;
  bool exists = false;
  struct stat st {};
  std::string text;
  std::vector<TokenEntry> entries;
};

common::Result<Opened, std::string> open_locked(const std::string& path) {
  Opened o;
  std::error_code ec;
  const fs::path given(path);
  fs::path file = fs::exists(given, ec) ? fs::canonical(given, ec) : fs::absolute(given, ec);
  if (ec) return unexpected(os_error("cannot resolve " + common::quoted_debug(path), ec.value()));
  o.file = file.string();
  o.folder = file.parent_path().string();
  const int dir = ::open(o.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return unexpected(os_error("cannot open the folder " + common::quoted_debug(o.folder), errno));
  o.lock = std::make_unique<Fd>(dir);
  if (::flock(dir, LOCK_EX) != 0)
    return unexpected(os_error("cannot lock the folder " + common::quoted_debug(o.folder), errno));
  if (::stat(o.file.c_str(), &o.st) == 0) {
    o.exists = true;
    auto text = common::read_text_file(o.file.c_str());
    if (!text) return unexpected(common::quoted_debug(o.file) + " cannot be read: " + text.error());
    o.text = std::move(text).value();
    auto entries = parse_token_file(o.text);
    if (!entries)
      return unexpected(common::quoted_debug(o.file) + ": " + entries.error() +
                        " (fix the file first; nothing was changed)");
    o.entries = std::move(entries).value();
  } else if (errno != ENOENT) {
    return unexpected(os_error("cannot read " + common::quoted_debug(o.file), errno));
  }
  return o;
}

// Replaces the file by `text`: a new file beside it, flushed, renamed over it, the folder
// flushed. The new file keeps the old one's mode and owner; a first file gets 0600.
common::Result<void, std::string> replace_file(const Opened& o, const std::string& text) {
  std::string temp = o.folder + "/.tokens-XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0)
    return unexpected(os_error("cannot write in " + common::quoted_debug(o.folder), errno));
  Fd out(fd);
  const auto fail = [&](std::string what) -> common::Result<void, std::string> {
    const int error = errno;
    ::unlink(temp.c_str());
    return unexpected(os_error(what, error));
  };
  if (o.exists) {
    if (::fchmod(fd, o.st.st_mode & 07777) != 0) return fail("cannot set the mode of the new file");
    // Only root may give a file away; the node may need to read it as its owner.
    if (::fchown(fd, o.st.st_uid, o.st.st_gid) != 0 && errno != EPERM)
      return fail("cannot set the owner of the new file");
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write " + common::quoted_debug(temp));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush " + common::quoted_debug(temp));
  if (::rename(temp.c_str(), o.file.c_str()) != 0)
    return fail("cannot replace " + common::quoted_debug(o.file));
  (void)::fsync(o.lock->fd);  // the rename itself; the file is whole either way
  return {};
}

bool is_comment(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '#';
}

// The file without `entries[index]`, as written: its lines (from its header to the next
// table's, or the end) and the comment lines right above it go; comment lines right above the
// next table stay with that one. Nothing when the entries are not all [[token]] tables of their
// own (an inline list), which have no lines to themselves.
std::optional<std::string> text_without(const std::string& text, std::size_t index) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::array* list = doc["token"].as_array();
  if (list == nullptr || index >= list->size()) return std::nullopt;
  std::vector<std::size_t> headers;  // 1-based line of each entry's header
  for (const toml::node& item : *list) {
    const toml::table* t = item.as_table();
    if (t == nullptr || t->is_inline() || t->source().begin.line == 0) return std::nullopt;
    headers.push_back(t->source().begin.line);
  }
  std::vector<std::string_view> lines;  // each with its line break
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size() - 1) + 1;
    lines.push_back(std::string_view(text).substr(pos, end - pos));
    pos = end;
  }
  std::size_t first = headers[index] - 1;
  std::size_t last = index + 1 < headers.size() ? headers[index + 1] - 1 : lines.size();
  if (first >= lines.size() || last > lines.size() || first >= last) return std::nullopt;
  while (last > first + 1 && is_comment(lines[last - 1])) --last;
  while (first > 0 && is_comment(lines[first - 1])) --first;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (i < first || i >= last) out += lines[i];
  return out;
}

std::string whole_file(const std::vector<TokenEntry>& entries) {
  std::string out =
      "# Bearer tokens of pin-node, by the SHA-256 of each (pin-node token add|list|revoke).\n";
  for (const TokenEntry& e : entries) out += "\n" + format_token_entry(e);
  return out;
}

}  // namespace

common::Result<AddedToken, std::string> add_token(
    const std::string& path, const std::string& name, Scopes scopes,
    const std::optional<std::vector<std::string>>& paths) {
  if (!valid_token_name(name))
    return unexpected("the name " + common::quoted_debug(name) +
                      " is not 1 to 64 letters, digits, \".\", \"_\" or \"-\" starting with a "
                      "letter or digit");
  TokenEntry entry;
  entry.name = name;
  entry.scopes = scopes;
  if (paths) {
    entry.paths.emplace();
    for (const std::string& p : *paths) {
      auto prefix = normalise_prefix(p);
      if (!prefix) return unexpected(prefix.error());
      entry.paths->push_back(std::move(prefix).value());
    }
  }
  auto opened = open_locked(path);
  if (!opened) return unexpected(std::move(opened).error());
  Opened& o = *opened;
  if (std::any_of(o.entries.begin(), o.entries.end(),
                  [&](const TokenEntry& e) { return e.name == name; }))
    return unexpected("a token named \"" + name + "\" is already in " +
                      common::quoted_debug(o.file) + " (revoke it first to replace it)");
  auto token = new_token();
  if (!token) return unexpected(std::move(token).error());
  entry.sha256 = token_digest(*token);

  std::string text = o.text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!text.empty()) text += '\n';
  text += format_token_entry(entry);
  // What the file reads as once written must be what it held plus this entry.
  std::vector<TokenEntry> expected = o.entries;
  expected.push_back(entry);
  auto check = parse_token_file(text);
  if (!check || *check != expected) text = whole_file(expected);
  if (auto written = replace_file(o, text); !written) return unexpected(written.error());
  return AddedToken{std::move(token).value(), std::move(entry), o.file};
}

common::Result<std::vector<TokenEntry>, std::string> list_tokens(const std::string& path) {
  auto opened = open_locked(path);
  if (!opened) return unexpected(std::move(opened).error());
  return std::move(opened->entries);
}

common::Result<TokenEntry, std::string> revoke_token(const std::string& path,
                                                     const std::string& name) {
  auto opened = open_locked(path);
  if (!opened) return unexpected(std::move(opened).error());
  Opened& o = *opened;
  const auto it = std::find_if(o.entries.begin(), o.entries.end(),
                               [&](const TokenEntry& e) { return e.name == name; });
  if (it == o.entries.end())
    return unexpected("no token named " + common::quoted_debug(name) + " in " +
                      common::quoted_debug(o.file));
  const auto index = static_cast<std::size_t>(it - o.entries.begin());
  TokenEntry revoked = *it;
  std::vector<TokenEntry> expected = o.entries;
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(index));
  // Taken out as written when that leaves exactly the other entries; otherwise the file is
  // written anew from them (its comments are lost then).
  std::optional<std::string> text = text_without(o.text, index);
  if (text) {
    auto check = parse_token_file(*text);
    if (!check || *check != expected) text.reset();
  }
  if (!text) text = whole_file(expected);
  if (auto written = replace_file(o, *text); !written) return unexpected(written.error());
  return revoked;
}

}  // namespace auth
