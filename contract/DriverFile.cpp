/*
 * Gathers a driver file's identifying facts. It opens the file once, takes its size, parses the
 * first 64 KiB as PE headers, then rewinds and hashes the whole file with SHA-256 through CNG. It
 * then reads the version resource by path. A step that fails leaves its field at its empty default
 * and the others still run, so the version is read even when the file could not be opened.
 */
#include "contract/DriverFile.h"

#include <bcrypt.h>

#include <cstddef>
#include <vector>

#include "helpers/Hex.h"
#include "helpers/OwnedHandle.h"

namespace {

constexpr std::size_t kHeadBytes = 64 * 1024;

// Opens the SHA-256 provider; a null handle marks failure, which Hash in turn turns into a null
// hash handle.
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

// The SHA-256 of the rest of the file from where it stands; empty when a
// read fails.
std::string Sha256OfRest(HANDLE file, std::vector<unsigned char>& buffer) {
    HashAlgorithm algorithm;
    Hash hash(algorithm.Get());
    if (!hash.Get()) {
        return {};
    }
    // Hashes buffer-sized chunks until ReadFile reports zero bytes, the end of the file; the
    // buffer is the caller's, reused from the header read.
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return {};
        }
        if (got == 0) {
            break;
        }
        if (BCryptHashData(hash.Get(), buffer.data(), got, 0) != 0) {
            return {};
        }
    }
    unsigned char digest[32];
    if (BCryptFinishHash(hash.Get(), digest, sizeof digest, 0) != 0) {
        return {};
    }
    return HexBytes(digest, sizeof digest);
}

std::string Dotted(DWORD high, DWORD low) {
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

} // namespace

DriverFile ReadDriverFile(const std::wstring& path) {
    DriverFile facts;
    // Shared for delete too: a vendor's installer may replace the driver
    // while it is read.
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(file.Get(), &size)) {
            facts.size = static_cast<unsigned long long>(size.QuadPart);
        }
        // got may be under 64 KiB for a short file, and only those bytes go to the PE parser.
        std::vector<unsigned char> buffer(kHeadBytes);
        DWORD got = 0;
        if (ReadFile(file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            facts.pe =
                ReadPeHeader(std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
        }
        // Rewinds so the hash covers the whole file, header bytes included.
        LARGE_INTEGER start{};
        if (SetFilePointerEx(file.Get(), start, nullptr, FILE_BEGIN)) {
            facts.sha256 = Sha256OfRest(file.Get(), buffer);
        }
    }
    DWORD ignored = 0;
    // A size of zero means no version resource or an unreadable file; both version fields then
    // stay empty.
    const DWORD infoSize = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> info(infoSize);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // The root query "\\" yields the fixed-size block; its size is checked before any field is
    // read.
    if (infoSize > 0 && GetFileVersionInfoW(path.c_str(), 0, infoSize, info.data()) &&
        VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed &&
        fixedSize >= sizeof(VS_FIXEDFILEINFO)) {
        facts.fileVersion = Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
        facts.productVersion = Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    }
    return facts;
}
