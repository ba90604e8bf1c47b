// Encrypted data bag items: every member but "id" sealed in a wrapper with a shared secret.
// The wire format is fixed by the nodes that read these items.
#pragma once

#include <string>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace zarn::api {

using DataBagItem = platform::json::Value;

// The two conditions callers branch on when decryption fails.
extern const platform::errors::Error ErrNotEncrypted;
extern const platform::errors::Error ErrAuthenticationFailed;
extern const platform::errors::Error ErrAlreadyEncrypted;
// The secret held nothing but white space.
extern const platform::errors::Error ErrEmptySecret;

// Encrypt returns a new item whose members other than "id" are version-3 wrappers.
Result<DataBagItem> Encrypt(const DataBagItem& item, const std::string& secret);
// Decrypt returns a new item with every wrapper opened and the bookkeeping members dropped.
Result<DataBagItem> Decrypt(const DataBagItem& item, const std::string& secret);

// ParseDataBagSecret checks and trims a secret; LoadDataBagSecret reads it from a file.
Result<std::string> ParseDataBagSecret(const std::string& bytes);
Result<std::string> LoadDataBagSecret(const std::string& path);

// IsWrapper reports whether a member value is a well-formed encryption wrapper.
bool IsWrapper(const platform::json::Value& v);

// Base64 (standard alphabet with padding); decoding ignores white space.
std::string Base64Encode(const std::string& bytes);
Result<std::string> Base64Decode(const std::string& text);

}  // namespace zarn::api
