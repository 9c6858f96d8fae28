// libFuzzer entry for the stand-in stack's request handling, without HTTP: each input is one or
// more requests in the text form of common/fuzz/fuzz_text.h (start line "METHOD target"), run in
// order against a fresh store, so that a request can use what an earlier one created (session
// ids count from 1). "$ROOT" in a body stands for the folder that publish requests may read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "common/fuzz/fuzz_text.h"
#include "stack-sim/identity.h"
#include "stack-sim/service.h"

namespace {

namespace fs = std::filesystem;
using namespace stack_sim;

// Scratch folder of this process: the store of each input, and a small tree that publish
// requests may read (nothing outside it).
struct Scratch {
  fs::path dir;
  fs::path store_dir;
  fs::path publish_root;
  SimDevice device;

  Scratch() {
    dir = fs::temp_directory_path() / ("fuzz-stack-sim-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    store_dir = dir / "store";
    publish_root = dir / "publish";
    fs::create_directories(publish_root / "sub");
    std::ofstream(publish_root / "a.txt") << "hello";
    std::ofstream(publish_root / "sub" / "b.bin") << std::string(3000, 'b');
    fs::create_symlink("../a.txt", publish_root / "sub" / "link");
    fs::create_symlink("/etc", publish_root / "outside");
    // One device for every input, so that its id does not change from run to run.
    auto store = Store::open(dir / "device").value();
    device = load_or_create_device(
                 *store,
                 stack::ObjId::from_base58("5r4MYfFdhhaTtqDuFv8DFUq6eCB6f6wsKi8ML4PHfyGj").value())
                 .value();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

bool one_line(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos;
}

// What the server sends: a status it can write, headers that cannot break the message, and a
// JSON body (an error's with "code" and "msg") that is valid UTF-8 JSON.
bool reply_holds(const Reply& r) {
  if (r.drop) return true;
  if (r.status < 200 || r.status > 599) return false;
  for (const auto& [name, value] : r.headers) {
    if (!one_line(name) || !one_line(value)) return false;
  }
  if (r.status >= 400 && r.content_type != "application/json") return false;
  if (r.content_type != "application/json") return true;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return false;
  if (r.status < 400) return true;
  const auto& o = v.as_object();
  return o.contains("code") && o.at("code").is_string() && o.contains("msg") &&
         o.at("msg").is_string();
}

bool requests_hold(std::string_view text) {
  Scratch& s = scratch();
  std::error_code ec;
  fs::remove_all(s.store_dir, ec);
  auto store = Store::open(s.store_dir);
  if (!store) return false;
  RootState root_state(*store.value(), 0);
  Service service(*store.value(), root_state, s.device, s.publish_root);
  for (std::string_view message : common::fuzz::split_messages(text)) {
    auto m = common::fuzz::parse_text_message(message);
    const std::size_t space = m.start_line.find(' ');
    Request request;
    request.method = std::string(m.start_line.substr(0, space));
    request.target =
        space == std::string_view::npos ? "" : std::string(m.start_line.substr(space + 1));
    request.headers = std::move(m.headers);
    request.body = std::move(m.body);
    const std::string root = s.publish_root.string();
    for (std::size_t at = 0; (at = request.body.find("$ROOT", at)) != std::string::npos;
         at += root.size())
      request.body.replace(at, 5, root);
    (void)Service::reads_files(request);
    if (!reply_holds(service.handle(request))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_TARGET_sim_service)
  bool ok = requests_hold(common::fuzz::as_text(data, size));
#else
#error "define one FUZZ_TARGET_<name>"
#endif
  if (!ok) __builtin_trap();
  return 0;
}
