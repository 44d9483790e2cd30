#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256, the one digest the package's signature, its header digest and
// the read-back's range digests are made with. It is libcrypto's: libcrypto
// picks the processor's SHA-256 instructions when they are there (SHA-NI on
// x86-64, the ARMv8 SHA-256 instructions on armhf and aarch64, asked of the
// kernel at run time) and its portable code otherwise, so a signed package
// is digested at several times the speed of a portable SHA-256. Nothing of
// libcrypto shows in this header: the layers above include it without the
// library's headers.

constexpr size_t SHA256_SIZE = 32;

// One running digest. Update() takes the bytes in any pieces; Final() gives
// the digest of all of them and leaves the digest to be started again with
// Init(). A failure of libcrypto at any step (no memory) is kept and makes
// Final() fail, so that a sink that cannot return an error still cannot
// hand on a digest of less than it was fed.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&other) noexcept;
    Sha256 &operator=(Sha256 &&other) noexcept;
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Starts (or starts again) an empty digest. 0 or -1.
    [[nodiscard]] int Init();
    void Update(const void *pvData, size_t ulLen);
    // The digest of everything fed since Init(): 0, or -1 when a step failed
    // or Init() was not called.
    [[nodiscard]] int Final(unsigned char *pucDigest);

private:
    void *m_pvCtx = nullptr; // libcrypto's EVP_MD_CTX
    bool m_bOk = false;
};

namespace sha256 {

// The digest of one block of bytes. 0 or -1.
[[nodiscard]] int Digest(const void *pvData, size_t ulLen, unsigned char *pucDigest);

} // namespace sha256
