/*
 * Exercises path resolution and the refresh of a Config from device files, using real files in a
 * temporary directory. The fixture creates an identity in memory, writes it out as a description
 * and a secret, and each test then compares the Config, the loaded device and the captured
 * standard output with that identity. Tests that change the working directory put it back before
 * the directory is removed.
 */
#include "node/device_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace node {
namespace {
namespace fs = std::filesystem;
using common::Config;

// A fresh directory per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pin-tools-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

class AbsolutePath : public TempDir {};

TEST_F(AbsolutePath, AbsoluteStaysRelativeResolvesFailureIsEmpty) {
  EXPECT_EQ(absolute_path("/no/such/file"), fs::path("/no/such/file"));
  // An absolute path is returned untouched: it need not exist, and its ".." is not folded away.
  EXPECT_EQ(absolute_path("/cyfs/etc/desc/../desc/device.desc"),
            fs::path("/cyfs/etc/desc/../desc/device.desc"));

  fs::create_directories(dir_ / "real/sub");
  std::ofstream(dir_ / "real/sub/f") << "x";
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto old = fs::current_path();
  fs::current_path(dir_);
  // The temporary directory may itself lie behind a symbolic link, so expectations are built from
  // its canonical form.
  auto canon_dir = fs::canonical(dir_);
  EXPECT_EQ(absolute_path("link/sub/f"), canon_dir / "real/sub/f");
  EXPECT_EQ(absolute_path("./real/../real/sub"), canon_dir / "real/sub");
  EXPECT_EQ(absolute_path("missing"), fs::path());
  EXPECT_EQ(absolute_path("link/missing"), fs::path());
  fs::current_path(old);
}

class DeviceIdentityFiles : public TempDir {
 protected:
  void SetUp() override {
    // Must come first: the paths below are built from dir_, which the base class sets.
    TempDir::SetUp();
    desc_ = dir_ / "etc/desc/device.desc";
    sec_ = dir_ / "etc/desc/device.sec";
    owner_ = stack::ObjId::from_base58(Config::kDefaultPeopleId).value();
    identity_ = stack::new_device_identity(owner_, "ood", 13300000000000000u);
  }
  void write(const stack::DeviceIdentity& identity) {
    // Nothing in the fixture creates etc/desc, so this call is relied on to make the folders too.
    ASSERT_TRUE(stack::write_device_files(identity, desc_, sec_).has_value());
  }
  // Computed from identity_ at each call, so it follows changes a test makes to the identity.
  std::string device_text() const { return identity_.device.object_id().value().to_base58(); }
  std::string success_line() const {
    return "load anonymous device success! desc=" + desc_.string() + ", id=" + device_text() + "\n";
  }
  // Runs load_device_from on a config and returns its standard output.
  std::string refresh(Config& config) {
    testing::internal::CaptureStdout();
    load_device_from(config, desc_.string(), sec_.string());
    return testing::internal::GetCapturedStdout();
  }

  fs::path desc_, sec_;
  stack::ObjId owner_;
  stack::DeviceIdentity identity_;
};

TEST_F(DeviceIdentityFiles, BothPresentReplacesIdentityAndPrintsOneLine) {
  write(identity_);
  Config config;
  EXPECT_EQ(refresh(config), success_line());
  EXPECT_EQ(config.device_id, device_text());
  EXPECT_EQ(config.owner_id, owner_.to_base58());

  // Already up to date: the same values, and the line is printed again.
  Config again = config;
  EXPECT_EQ(refresh(again), success_line());
  EXPECT_EQ(again, config);

  // Only the owner differs.
  Config stale_owner = config;
  // The device id already matches, so only the owner assignment has work to do here.
  stale_owner.owner_id = "someone";
  EXPECT_EQ(refresh(stale_owner), success_line());
  EXPECT_EQ(stale_owner, config);
}

TEST_F(DeviceIdentityFiles, LoadDeviceReturnsTheDevice) {
  write(identity_);
  testing::internal::CaptureStdout();
  auto loaded = load_device(desc_, sec_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), success_line());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, identity_.device);
}

TEST_F(DeviceIdentityFiles, UnusableFilesLeaveConfigUnchangedAndSilent) {
  auto bytes = identity_.device.to_vec().value();
  struct Case {
    std::string label;
    std::function<void()> prepare;
    bool decode_error;  // load_device reports an error rather than "not present"
  };
  // Each case starts from a valid pair of files and spoils one thing. Missing files and
  // directories count as "no device", while a description that is present but cut short, empty or
  // followed by an extra byte must fail to decode.
  std::vector<Case> cases = {
      {"nothing there", [] {}, false},
      {"description only", [&] { fs::remove(sec_); }, false},
      {"secret only", [&] { fs::remove(desc_); }, false},
      {"directory as description",
       [&] {
         fs::remove(desc_);
         fs::create_directory(desc_);
       },
       false},
      {"directory as secret",
       [&] {
         fs::remove(sec_);
         fs::create_directory(sec_);
       },
       false},
      {"truncated description",
       [&] {
         std::ofstream(desc_, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size() / 2));
       },
       true},
      {"empty description", [&] { std::ofstream(desc_, std::ios::trunc); }, true},
      {"trailing bytes", [&] { std::ofstream(desc_, std::ios::binary | std::ios::app) << "x"; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Clears what the previous case left, such as a directory standing where a file has to be
    // written.
    fs::remove_all(dir_ / "etc", ec);
    // The first case is recognised by its label: if the two strings stop matching, valid files are
    // written and the case loads a device.
    if (c.label != "nothing there") write(identity_);
    c.prepare();

    Config config;
    config.device_id = "configured-device";
    config.owner_id = "configured-owner";
    // Comparing the whole Config also catches a change to fields other than the two identities.
    Config before = config;
    EXPECT_EQ(refresh(config), "");
    EXPECT_EQ(config, before);

    testing::internal::CaptureStdout();
    auto loaded = load_device(desc_, sec_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The result has two layers: a decode failure leaves the outer one without a value, whereas
    // absent files give a successful result holding an empty optional.
    if (c.decode_error) {
      EXPECT_FALSE(loaded.has_value());
    } else {
      ASSERT_TRUE(loaded.has_value());
      EXPECT_FALSE(loaded->has_value());
    }
  }
}

TEST_F(DeviceIdentityFiles, DeviceWithoutOwnerKeepsConfiguredOwner) {
  // The owner is removed before writing, so the description on disk names none and only device_id
  // may change.
  identity_.device.desc.owner.reset();
  write(identity_);
  Config config;
  config.owner_id = "configured-owner";
  EXPECT_EQ(refresh(config), success_line());
  EXPECT_EQ(config.device_id, device_text());
  EXPECT_EQ(config.owner_id, "configured-owner");
}

TEST_F(DeviceIdentityFiles, RelativePathsResolveAgainstTheWorkingDirectory) {
  write(identity_);
  auto old = fs::current_path();
  fs::current_path(dir_);
  Config config;
  testing::internal::CaptureStdout();
  // Both paths are relative and the second contains "..", so both go through canonical resolution
  // from dir_.
  load_device_from(config, "etc/desc/device.desc", "etc/desc/../desc/device.sec");
  std::string out = testing::internal::GetCapturedStdout();
  // Restored before the teardown deletes the directory the process was standing in.
  fs::current_path(old);
  // The printed path is the resolved, absolute one.
  EXPECT_EQ(out, "load anonymous device success! desc=" + fs::canonical(desc_).string() +
                     ", id=" + device_text() + "\n");
  EXPECT_EQ(config.device_id, device_text());
}

}  // namespace
}  // namespace node
