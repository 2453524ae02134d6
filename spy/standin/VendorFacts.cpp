#include "spy/standin/VendorFacts.h"

#include <bcrypt.h>

#include <cstdint>
#include <vector>

#include "helpers/OwnedHandle.h"
#include "spy/record/TraceValues.h"

namespace {

class HashAlgorithm {
public:
    HashAlgorithm() {
        if (BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
            handle_ = nullptr;
        }
    }
    ~HashAlgorithm() {
        if (handle_) {
            BCryptCloseAlgorithmProvider(handle_, 0);
        }
    }
    HashAlgorithm(const HashAlgorithm&) = delete;
    HashAlgorithm& operator=(const HashAlgorithm&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
public:
    explicit Hash(BCRYPT_ALG_HANDLE algorithm) {
        if (!algorithm || BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0) != 0) {
            handle_ = nullptr;
        }
    }
    ~Hash() {
        if (handle_) {
            BCryptDestroyHash(handle_);
        }
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE Get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

std::string Sha256OfFile(HANDLE file) {
    HashAlgorithm algorithm;
    Hash hash(algorithm.Get());
    if (!hash.Get()) {
        return {};
    }
    std::vector<unsigned char> buffer(64 * 1024);
    DWORD got = 0;
    while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
        if (BCryptHashData(hash.Get(), buffer.data(), got, 0) != 0) {
            return {};
        }
    }
    unsigned char digest[32];
    if (BCryptFinishHash(hash.Get(), digest, sizeof digest, 0) != 0) {
        return {};
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0xF]);
    }
    return text;
}

std::string Dotted(DWORD high, DWORD low) {
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

} // namespace

std::string VendorFileMembers(const std::wstring& path) {
    std::string members;
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (file && GetFileSizeEx(file.Get(), &size)) {
        members += "\"size\":" + std::to_string(size.QuadPart);
    } else {
        members += "\"size\":null";
    }
    const std::string sha = file ? Sha256OfFile(file.Get()) : std::string();
    members += sha.empty() ? ",\"sha256\":null" : ",\"sha256\":\"" + sha + "\"";

    DWORD ignored = 0;
    const DWORD infoSize = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> info(infoSize);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (infoSize > 0 && GetFileVersionInfoW(path.c_str(), 0, infoSize, info.data()) &&
        VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed &&
        fixedSize >= sizeof(VS_FIXEDFILEINFO)) {
        members +=
            ",\"fileVersion\":\"" + Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS) + "\"";
        members += ",\"productVersion\":\"" +
                   Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS) + "\"";
    } else {
        members += ",\"fileVersion\":null,\"productVersion\":null";
    }
    return members;
}
