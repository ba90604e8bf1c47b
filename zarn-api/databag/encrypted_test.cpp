/*
 * Exercises the data bag encryption functions by round trips within the C++ code, by exchanging
 * items with a Python script, and by tables of altered or malformed input whose error kind and
 * text are checked. The tests share one secret, and the first two share the item from sample. The
 * script is reached through crosscheck, which runs it as a child process and hands its output back
 * as JSON text to parse. The tests that need it are skipped on Windows. Later tests cover the
 * rules for ids and bookkeeping members, the trimming of secrets and Base64.
 */
#include "zarn-api/databag/encrypted.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/errors/text.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/process/process.h"
#include "platform/fsutil/fsutil.h"

namespace zarn::api {
namespace {

using platform::errors::Is;
using platform::json::Value;
using zarn::platform::fsutil::TextOf;

const std::string kSecret = "correct horse battery staple";

Value sample() {
  return Value::parse(R"({"id":"db","password":"s3cr<e>t","port":5432,"ratio":0.25,"nothing":null,
    "hosts":["a","b"],"nested":{"k":[1,{"x":true}]},"unicode":"caf\u00e9 \u65e5"})");
}

// Member order does not matter to the comparison.
nlohmann::json unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }

// Runs the independent implementation.
std::string crosscheck(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZARN_TESTDATA) + "/crosscheck.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options o;
  o.stdinText = input;
  auto r = platform::process::Run(argv, o);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
  // non-zero exit therefore fails the test but still returns the output; a run that could not be
  // made returns "".
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

TEST(Encrypted, RoundTripKeepsEveryTypeAndUsesFreshNonces) {
  auto enc = Encrypt(sample(), kSecret);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ((*enc)["id"], "db");
  // This refers into enc, which must stay unchanged while w is in use further down.
  const Value& w = (*enc)["port"];
  // Checks that auth_tag is the first member in iteration order. Marshalling the key as a JSON
  // string adds the quotes seen in the expected text.
  EXPECT_EQ(platform::json::Marshal(Value(w.items().begin().key())), "\"auth_tag\"");
  EXPECT_EQ(w["version"], 3);
  EXPECT_EQ(w["cipher"], "aes-256-gcm");
  EXPECT_EQ(Base64Decode(w["iv"].get<std::string>())->size(), 12u);
  auto dec = Decrypt(*enc, kSecret);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(*dec, sample());
  // Sealing the same item with the same secret again must give another iv and other ciphertext,
  // since GCM must not reuse a nonce under one key.
  auto again = Encrypt(sample(), kSecret);
  EXPECT_NE((*again)["port"]["iv"], w["iv"]);
  EXPECT_NE((*again)["port"]["encrypted_data"], w["encrypted_data"]);
  // only an id
  Value idOnly = Value::parse(R"({"id":"x"})");
  // With no member besides the id there is nothing to seal or open, and both calls must still
  // succeed.
  EXPECT_EQ(*Decrypt(*Encrypt(idOnly, kSecret), kSecret), idOnly);
}

TEST(Encrypted, IndependentImplementationAgrees) {
  if (platform::buildinfo::OS() == "windows") {
    GTEST_SKIP() << "the independent implementation runs on the build machine's python3";
  }
  // Items it seals in every version open here.
  for (int version : {1, 2, 3}) {
    std::string sealed = crosscheck({"seal", kSecret, std::to_string(version)}, platform::json::Marshal(sample()));
    auto item = platform::json::Parse(sealed);
    ASSERT_TRUE(item) << sealed;
    // The script breaks the Base64 of versions 1 and 2 into lines. Checking for the newline proves
    // that the Decrypt below really meets white space inside the encoded data.
    if (version < 3) {
      EXPECT_NE((*item)["password"]["encrypted_data"].get<std::string>().find('\n'), std::string::npos);
    }
    auto dec = Decrypt(*item, kSecret);
    ASSERT_TRUE(dec) << "version " << version << ": " << dec.error().message();
    EXPECT_EQ(unordered(*dec), unordered(sample())) << "version " << version;
  }
  // Items sealed here open there.
  auto enc = Encrypt(sample(), kSecret);
  // The opposite direction shows that the wrappers written here can be read by code that shares
  // none of this implementation.
  std::string opened = crosscheck({"open", kSecret}, platform::json::Marshal(*enc));
  auto v = platform::json::Parse(opened);
  ASSERT_TRUE(v) << opened;
  EXPECT_EQ(unordered(*v), unordered(sample()));
}

TEST(Encrypted, TamperingAndWrongSecretsNeverYieldPlaintext) {
  if (platform::buildinfo::OS() == "windows") {
    GTEST_SKIP() << "the independent implementation runs on the build machine's python3";
  }
  // The version 2 item comes from the script because Encrypt writes version 3 wrappers.
  auto v2 = platform::json::Parse(crosscheck({"seal", kSecret, "2"}, R"({"id":"i","v":"value"})"));
  auto v3 = Encrypt(Value::parse(R"({"id":"i","v":"value"})"), kSecret);
  ASSERT_TRUE(v2 && v3);
  // Flips the lowest bit of the first decoded byte, so 0x41 becomes 0x40. The member stays valid
  // Base64 of the same length, which makes the failure come from authentication and not from
  // decoding. The item is taken by value, so v2 and v3 stay intact for the other cases; the member
  // must decode to at least one byte.
  auto flip = [](Value item, const char* member) {
    std::string s = item["v"][member].get<std::string>();
    auto raw = *Base64Decode(s);
    raw[0] = static_cast<char>(raw[0] ^ 1);
    item["v"][member] = Base64Encode(raw);
    return item;
  };
  // Here kind is the sentinel that Is must find in the error, and text is a fragment looked for
  // anywhere in the message.
  struct Case {
    const char* name;
    Value item;
    std::string secret;
    const Error* kind;
    std::string text;
  } cases[] = {
      {"v2 hmac", flip(*v2, "hmac"), kSecret, &ErrAuthenticationFailed, "version 2 HMAC mismatch"},
      {"v2 wrong secret", *v2, "other", &ErrAuthenticationFailed, "version 2 HMAC mismatch"},
      {"v3 data", flip(*v3, "encrypted_data"), kSecret, &ErrAuthenticationFailed, "message authentication failed"},
      {"v3 iv", flip(*v3, "iv"), kSecret, &ErrAuthenticationFailed, "message authentication failed"},
      {"v3 tag", flip(*v3, "auth_tag"), kSecret, &ErrAuthenticationFailed, "message authentication failed"},
      {"v3 wrong secret", *v3, "other", &ErrAuthenticationFailed, "message authentication failed"},
      {"truncated", [&] { Value i = *v2; i["v"]["encrypted_data"] = "AAAA"; i["v"].erase("hmac");
                          // "AAAA" decodes to 3 bytes, which is no multiple of the 16-byte AES
                          // block. Relabelled as version 1 and without its hmac, the item gets as
                          // far as the length check.
                          i["v"]["version"] = 1; return i; }(), kSecret, &ErrAuthenticationFailed,
       "ciphertext length 3 not a block multiple"},
      {"version 4", Value::parse(R"({"id":"i","v":{"version":4,"encrypted_data":"","iv":""}})"), kSecret,
       &ErrNotEncrypted, "unsupported wrapper version 4"},
      {"version string", Value::parse(R"({"id":"i","v":{"version":"3","encrypted_data":"","iv":""}})"), kSecret,
       &ErrNotEncrypted, "wrapper has no numeric \"version\""},
      {"not an object", Value::parse(R"({"id":"i","v":"clear"})"), kSecret, &ErrNotEncrypted,
       "value is not an encryption wrapper"},
      {"v3 no tag", Value::parse(R"({"id":"i","v":{"version":3,"encrypted_data":"","iv":""}})"), kSecret,
       &ErrNotEncrypted, "version 3 wrapper missing \"auth_tag\""},
      {"bad base64", Value::parse(R"({"id":"i","v":{"version":3,"encrypted_data":"@@@@","iv":"","auth_tag":""}})"),
       kSecret, &ErrNotEncrypted, "bad encrypted_data base64"},
      {"2.9 is version 2", Value::parse(R"({"id":"i","v":{"version":2.9,"encrypted_data":"","iv":""}})"), kSecret,
       &ErrNotEncrypted, "version 2 wrapper missing \"hmac\""},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.item, c.secret);
    // ASSERT ends the test here, because the checks below read r.error(), which needs a failed
    // result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.name << ": " << r.error().message();
    // rfind with position 0 tests for a prefix: the message must open with the name of the member
    // that failed.
    EXPECT_EQ(r.error().message().rfind("zarn: decrypting \"v\": ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(Encrypted, ItemRules) {
  // A number is refused as id even though it is present; the next line does the same for an empty
  // string.
  EXPECT_EQ(Encrypt(Value::parse(R"({"id":42,"a":1})"), kSecret).error().message(),
            "zarn: data bag item requires a non-empty string \"id\"");
  EXPECT_FALSE(Encrypt(Value::parse(R"({"id":"","a":1})"), kSecret));
  auto enc = Encrypt(Value::parse(R"({"id":"x","a":1})"), kSecret);
  // Encrypt must refuse a member that already looks like a wrapper instead of sealing it a second
  // time.
  auto twice = Encrypt(*enc, kSecret);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "zarn: data bag item is already encrypted: value \"a\" is an encryption wrapper");
  EXPECT_TRUE(Is(twice.error(), ErrAlreadyEncrypted));
  // bookkeeping members are dropped, a clear member is refused by name
  Value withBook = *enc;
  withBook["hulo_type"] = "data_bag_item";
  withBook["data_bag"] = "passwords";
  EXPECT_EQ(*Decrypt(withBook, kSecret), Value::parse(R"({"id":"x","a":1})"));
  withBook["plain"] = "oops";
  // The message nests: the outer part names the member, the inner part is the ErrNotEncrypted text
  // followed by the detail.
  EXPECT_EQ(Decrypt(withBook, kSecret).error().message(),
            "zarn: decrypting \"plain\": zarn: data bag item is not encrypted: value is not an encryption wrapper");
}

TEST(Secret, Normalisation) {
  // The input with a leading NUL is built with an explicit length, since a plain C string would
  // end at that NUL. White space inside a secret, as in "in ner", is kept.
  struct Case {
    std::string in;
    std::string want;  // empty: error below
    std::string err;
  } cases[] = {
      {"secret\n", "secret", ""},
      {std::string("\0\r\n secret \t\r\n\0", 14), "secret", ""},
      {"in ner", "in ner", ""},
      {" \t\r\n", "", "zarn: data bag secret is empty"},
      {"bad\xff", "", "zarn: data bag secret is not valid UTF-8, which Hulo cannot read"},
  };
  for (const auto& c : cases) {
    auto r = ParseDataBagSecret(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto dir = std::filesystem::temp_directory_path() / "zarn-secret-test";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // file is loaded.
  std::ofstream(dir / "ws") << "  \n";
  EXPECT_EQ(LoadDataBagSecret(TextOf(dir / "ws")).error().message(),
            "zarn: data bag secret is empty (in " + TextOf(dir / "ws") + ")");
  std::ofstream(dir / "ok") << kSecret << "\n";
  auto enc = Encrypt(Value::parse(R"({"id":"x","a":1})"), kSecret);
  // The file ends in a newline that kSecret lacks, so decryption works only if loading trims it.
  EXPECT_TRUE(Decrypt(*enc, *LoadDataBagSecret(TextOf(dir / "ok"))));
  EXPECT_EQ(LoadDataBagSecret(TextOf(dir / "missing")).error().message().rfind("zarn: reading data bag secret: ", 0),
            0u);
  std::filesystem::remove_all(dir);
}

TEST(Base64, DecodeIgnoresWhiteSpaceAndRejectsJunk) {
  EXPECT_EQ(*Base64Decode("aGVs\nbG8=\n"), "hello");
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*Base64Decode(""), "");
  // The three rejected inputs are unpadded text of 7 characters, padding in the middle of a group,
  // and a character outside the alphabet.
  EXPECT_FALSE(Base64Decode("aGVsbG8"));
  EXPECT_FALSE(Base64Decode("a=Vs"));
  EXPECT_FALSE(Base64Decode("aG!s"));
}

}  // namespace
}  // namespace zarn::api
