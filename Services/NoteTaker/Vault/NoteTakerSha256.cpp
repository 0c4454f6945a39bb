#include "Services/NoteTaker/Vault/NoteTakerSha256.h"

#include <QCryptographicHash>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <optional>
#include <stdexcept>

namespace brintovale {

namespace {

// The system's crypto library is opened with the first hash, not linked: most starts
// never hash a vault file, and linking it cost every start its load and relocations.
// It is the same library the program would have been linked against (by its soname).
struct Crypto {
    decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
    decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;

    static const Crypto *get()
    {
        static const std::optional<Crypto> loaded = [] () -> std::optional<Crypto> {
            void *handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
            if (!handle)
                return std::nullopt;
            Crypto c;
            c.ctxNew = reinterpret_cast<decltype(c.ctxNew)>(::dlsym(handle, "EVP_MD_CTX_new"));
            c.ctxFree = reinterpret_cast<decltype(c.ctxFree)>(::dlsym(handle, "EVP_MD_CTX_free"));
            c.sha256 = reinterpret_cast<decltype(c.sha256)>(::dlsym(handle, "EVP_sha256"));
            c.init = reinterpret_cast<decltype(c.init)>(::dlsym(handle, "EVP_DigestInit_ex"));
            c.update = reinterpret_cast<decltype(c.update)>(::dlsym(handle, "EVP_DigestUpdate"));
            c.final = reinterpret_cast<decltype(c.final)>(::dlsym(handle, "EVP_DigestFinal_ex"));
            if (!c.ctxNew || !c.ctxFree || !c.sha256 || !c.init || !c.update || !c.final)
                return std::nullopt;
            return c;
        }();
        return loaded ? &*loaded : nullptr;
    }
};

} // namespace

// The crypto library's digest (hardware-accelerated where the processor has it), or
// Qt's own where that library is not there.
struct NoteTakerSha256::Impl {
    const Crypto *crypto = Crypto::get();
    EVP_MD_CTX *context = crypto ? crypto->ctxNew() : nullptr;
    std::optional<QCryptographicHash> fallback;
    ~Impl()
    {
        if (context)
            crypto->ctxFree(context);
    }
};

NoteTakerSha256::NoteTakerSha256() : d(std::make_unique<Impl>())
{
    if (!d->crypto) {
        d->fallback.emplace(QCryptographicHash::Sha256);
        return;
    }
    if (!d->context || d->crypto->init(d->context, d->crypto->sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
}

NoteTakerSha256::~NoteTakerSha256() = default;

void NoteTakerSha256::addData(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    if (d->fallback)
        d->fallback->addData(bytes);
    else
        d->crypto->update(d->context, bytes.data(), size_t(bytes.size()));
}

QString NoteTakerSha256::hexResult()
{
    if (d->fallback)
        return QString::fromLatin1(d->fallback->result().toHex());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    d->crypto->final(d->context, out, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex());
}

QString NoteTakerSha256::hex(QByteArrayView bytes)
{
    NoteTakerSha256 hash;
    hash.addData(bytes);
    return hash.hexResult();
}

} // namespace brintovale
