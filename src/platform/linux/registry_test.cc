// The Linux platform's registry: keys read from the registry file.

#include "test_support.h"

namespace korvane {
namespace {

// Writes small registry files into the test folder and opens keys in them through the platform.
// The helper points KORVANE_REGISTRY at the wanted file for the length of one open. It also fills
// |err| with stale text first, so an empty |err| afterwards proves that the open cleared it.
class MachineKeyTest : public PosixPlatformTest {
 protected:
  std::unique_ptr<RegistryKey> Open(const std::string& registry,
                                    const std::string& key, std::string* err) {
    // The variable may go back to its old value on return, since the file is read and parsed
    // within the open.
    ScopedEnv env("KORVANE_REGISTRY", registry.c_str());
    *err = "stale";
    return platform_->OpenMachineKey(key, err);
  }
};

TEST_F(MachineKeyTest, KeyFromTheRegistryFile) {
  ASSERT_TRUE(Write("registry.reg",
                    "REGEDIT4\r\n"
                    "\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Package]\r\n"
                    "\"Path\"=\"/opt/package\"\r\n"
                    "\"Count\"=dword:00000102\r\n"));
  std::string err;
  // The case differs from that in the file on purpose: key names match regardless of case, as the
  // value name "path" does below.
  std::unique_ptr<RegistryKey> key =
      Open(P("registry.reg"), "software\\vendor\\PACKAGE", &err);
  ASSERT_NE(key, nullptr) << err;
  EXPECT_EQ(err, "");

  uint32_t type = 0;
  uint32_t size = 0;
  ASSERT_TRUE(key->QueryValueInfo("Path", &type, &size));
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, 13u);  // the text and its zero byte
  std::string data;
  ASSERT_TRUE(key->QueryValueData("path", &type, &data));
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(data, std::string("/opt/package\0", 13));

  ASSERT_TRUE(key->QueryValueInfo("Count", &type, &size));
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(size, 4u);
  ASSERT_TRUE(key->QueryValueData("Count", &type, &data));
  // A dword is kept as four little-endian bytes: 0x00000102 becomes 02 01 00 00.
  EXPECT_EQ(data, std::string("\x02\x01\x00\x00", 4));

  EXPECT_FALSE(key->QueryValueInfo("Missing", &type, &size));
  EXPECT_FALSE(key->QueryValueData("Missing", &type, &data));

  EXPECT_EQ(Open(P("registry.reg"), "SOFTWARE\\Vendor\\Other", &err), nullptr);
  EXPECT_EQ(err, "");

  // A trailing backslash names the same key.
  key = Open(P("registry.reg"), "SOFTWARE\\Vendor\\Package\\", &err);
  ASSERT_NE(key, nullptr) << err;
  ASSERT_TRUE(key->QueryValueData("Path", &type, &data));
  EXPECT_EQ(data, std::string("/opt/package\0", 13));
}

TEST_F(MachineKeyTest, RegistryThatCannotBeRead) {
  ASSERT_TRUE(Write("bad.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Broken\n"));
  ASSERT_TRUE(Folder("folder.reg"));
  std::string err;

  // No registry file: the key just does not open.
  EXPECT_EQ(Open(P("missing.reg"), "SOFTWARE", &err), nullptr);
  EXPECT_EQ(err, "");

  // A folder can be opened for reading, but ReadWholeFile answers EISDIR, which unlike ENOENT is
  // reported.
  EXPECT_EQ(Open(P("folder.reg"), "SOFTWARE", &err), nullptr);
  EXPECT_EQ(err, "Cannot open file " + P("folder.reg"));

  EXPECT_EQ(Open(P("bad.reg"), "Broken", &err), nullptr);
  EXPECT_EQ(err.rfind(P("bad.reg") + ", line 2: ", 0), 0u) << err;
}

}  // namespace
}  // namespace korvane
