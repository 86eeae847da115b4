/*
 * Separates a signature appended to a file from the bytes it covers, and checks it with OpenSSL.
 * Splitting only looks at the trailer and never fails: a file without a usable one comes back
 * whole, marked as unsigned. The check takes that result, refuses structural problems first, then
 * reads the signer's names, and only in verify mode goes on to the certificate's usage, its chain
 * and the content digest. The names can therefore be filled in although the result is not valid.
 */
#include "signed_binary.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace tavrin::codesign {
namespace {

// Makes the free function part of the type, so the pointers below need no stored deleter. It must
// return void, which is why Bio uses BIO_free_all and not BIO_free, which returns int.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Searching from -1 finds the first entry of that kind; a missing or unconvertible entry gives an
// empty string.
std::string nameEntry(X509* certificate, int nid) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the buffer, so it is freed here once the text has been copied by length.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    std::string text(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return text;
}

// Only a certificate issued for code signing may sign code: one without an extended key usage,
// or with other usages only (a server's, say), is refused even when the maker's CA issued it.
bool issuedForCodeSigning(X509* certificate) {
    // The presence flag has to be tested: for a certificate without the extension,
    // X509_get_extended_key_usage returns all bits set, and the code signing bit would seem
    // present.
    const uint32_t flags = X509_get_extension_flags(certificate);
    return (flags & EXFLAG_XKUSAGE) && !(flags & EXFLAG_INVALID)
           && (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN);
}

// Takes the earliest queued error; an empty queue gives the general text.
std::string lastOpenSslError() {
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "invalid signature";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

SignedBinary splitSignedBinary(std::vector<unsigned char> bytes) {
    SignedBinary binary;
    // The size test comes first because the pointer arithmetic needs at least 16 bytes. The marker
    // is compared without its terminating zero, hence 12.
    if (bytes.size() < kTrailerBytes
        || std::memcmp(bytes.data() + bytes.size() - 12, kTrailerMarker, 12) != 0) {
        binary.content = std::move(bytes);
        return binary;
    }
    const unsigned char* length = bytes.data() + bytes.size() - kTrailerBytes;
    // Least significant byte first: 2C 01 00 00 is 300. Widening before the shift keeps a high top
    // byte out of the sign bit of an int.
    const size_t signatureBytes = size_t(length[0]) | (size_t(length[1]) << 8)
                                  | (size_t(length[2]) << 16) | (size_t(length[3]) << 24);
    // Keeps the subtraction below from wrapping around. A file of 1316 bytes with length 300
    // leaves 1316 - 16 - 300 = 1000 bytes of content.
    if (signatureBytes == 0 || signatureBytes > bytes.size() - kTrailerBytes) {
        binary.content = std::move(bytes);
        return binary;
    }
    const size_t contentBytes = bytes.size() - kTrailerBytes - signatureBytes;
    binary.signedFile = true;
    // The signature must be copied out before resize drops those bytes.
    binary.signature.assign(bytes.begin() + long(contentBytes), bytes.end() - long(kTrailerBytes));
    bytes.resize(contentBytes);
    binary.content = std::move(bytes);
    return binary;
}

SignatureCheck checkSignature(const SignedBinary& binary, const std::string& rootPem, bool verify) {
    SignatureCheck check;
    if (!binary.signedFile) {
        check.message = "code object is not signed at all";
        return check;
    }
    const unsigned char* der = binary.signature.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &der, long(binary.signature.size())));
    // d2i moves `der` past what it parsed, so the comparison refuses extra bytes after the
    // structure. A signature that carries its own content is refused too, since the file's bytes
    // are what must be covered.
    if (!cms || der != binary.signature.data() + binary.signature.size()
        || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed
        || !CMS_is_detached(cms.get())) {
        check.message = "the signature is malformed";
        return check;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    // With a single signer, the names reported below belong to the one whose signature is
    // verified.
    if (sk_CMS_SignerInfo_num(signers) != 1) {
        check.message = "the signature must have exactly one signer";
        return check;
    }
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest,
                             nullptr);
    if (!digest || OBJ_obj2nid(digest->algorithm) != NID_sha256) {
        check.message = "the signature does not use SHA-256";
        return check;
    }

    // The returned stack holds its own references and is freed below. It may be null; the count is
    // then -1 and the loop does not run.
    STACK_OF(X509)* certificates = CMS_get1_certs(cms.get());
    X509* signer = nullptr;
    for (int i = 0; i < sk_X509_num(certificates) && !signer; ++i) {
        if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(signers, 0),
                                    sk_X509_value(certificates, i))
            == 0)
            signer = sk_X509_value(certificates, i);
    }
    // Worked out while the certificates are held, but judged only in verify mode, so display can
    // still name a signer with another usage.
    bool codeSigning = false;
    if (signer) {
        check.team = nameEntry(signer, NID_organizationalUnitName);
        check.identifier = nameEntry(signer, NID_commonName);
        codeSigning = issuedForCodeSigning(signer);
    }
    sk_X509_pop_free(certificates, X509_free);
    if (!signer) {
        check.message = "the signer certificate is not included";
        return check;
    }
    if (!verify) {
        check.valid = true;
        return check;
    }
    if (!codeSigning) {
        check.message = "the signer certificate is not issued for code signing";
        return check;
    }

    // The BIO reads `rootPem` in place without copying, so the string must outlive it.
    Bio rootBio(BIO_new_mem_buf(rootPem.data(), int(rootPem.size())));
    Certificate root(PEM_read_bio_X509(rootBio.get(), nullptr, nullptr, nullptr));
    if (!root) {
        check.message = "the maker's root certificate cannot be read";
        return check;
    }
    Store store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root.get());
    // CMS_verify would otherwise require an e-mail signing purpose, which a code signing
    // certificate need not have; the usage was checked above.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    Bio content(BIO_new_mem_buf(binary.content.data(), int(binary.content.size())));
    // The store holds just the given root, so the chain must end there. CMS_BINARY has the content
    // treated as raw bytes, not as text. Only a return of 1 is success.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        check.message = lastOpenSslError();
        return check;
    }
    check.valid = true;
    return check;
}

}  // namespace tavrin::codesign
