// tavrin-codesign: answers the two questions the add-on library asks of a binary.
//   tavrin-codesign --verify --strict PATH   exit 0 when the signature is valid and chains to
//                                            the maker's root certificate
//   tavrin-codesign -dv --verbose=4 PATH     prints the signer, "TeamIdentifier=..." among it
// The maker's root certificate is the installation's "share/tavrin/codesign-root.pem".

#include "shared/installation_layout.h"
#include "signed_binary.h"

#include <QString>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// 400 MiB (400 x 1024 x 1024); a file of exactly this size still passes. The bound also keeps
// content sizes within the int that checkSignature passes to OpenSSL.
constexpr std::uintmax_t kMaxBinaryBytes = 419430400;

// The size is checked only after the whole file has been read, so `bytes` may be filled even when
// this returns false; use it only on true.
bool readFile(const std::string& path, std::vector<unsigned char>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && bytes->size() <= kMaxBinaryBytes;
}

// Starts from the running executable, not the working directory or argv[0], so the certificate is
// found however the tool is called. The error_code overload keeps an unreadable link from
// throwing.
std::string rootCertificatePath() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const QString directory = QString::fromStdString(self.parent_path().string());
    return tavrin::codesignRootCertificate(directory).toStdString();
}

// Returns 2 so that a caller can tell a wrong command line from a failed check, which is 1.
int usage() {
    std::fprintf(stderr,
                 "usage: tavrin-codesign --verify --strict PATH\n"
                 "       tavrin-codesign -dv --verbose=4 PATH\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Program name, two options and the path: after this test argv[1] to argv[3] exist.
    if (argc != 4)
        return usage();
    const bool verify =
        std::strcmp(argv[1], "--verify") == 0 && std::strcmp(argv[2], "--strict") == 0;
    const bool display =
        std::strcmp(argv[1], "-dv") == 0 && std::strcmp(argv[2], "--verbose=4") == 0;
    if (!verify && !display)
        return usage();
    const std::string path = argv[3];

    std::vector<unsigned char> bytes;
    if (!readFile(path, &bytes)) {
        std::printf("%s: cannot read the file\n", path.c_str());
        return 1;
    }
    // `bytes` is moved away and must not be used below. An unsigned file is not refused here;
    // checkSignature reports it.
    const tavrin::codesign::SignedBinary binary =
        tavrin::codesign::splitSignedBinary(std::move(bytes));

    if (verify) {
        std::vector<unsigned char> root;
        // Without a root the verification fails instead of falling back to the unchecked display
        // mode.
        if (!readFile(rootCertificatePath(), &root)) {
            std::printf("%s: the maker's root certificate is missing\n", path.c_str());
            return 1;
        }
        const tavrin::codesign::SignatureCheck check =
            tavrin::codesign::checkSignature(binary, std::string(root.begin(), root.end()), true);
        if (!check.valid) {
            std::printf("%s: %s\n", path.c_str(), check.message.c_str());
            return 1;
        }
        std::printf("%s: valid on disk\n%s: satisfies its Designated Requirement\n", path.c_str(),
                    path.c_str());
        return 0;
    }

    // Here `valid` means only that the signature could be parsed and names its signer, so the
    // output below is no proof of origin.
    const tavrin::codesign::SignatureCheck check =
        tavrin::codesign::checkSignature(binary, std::string(), false);
    if (!check.valid) {
        std::printf("%s: %s\n", path.c_str(), check.message.c_str());
        return 1;
    }
    // Identifier and Authority both print the signer certificate's common name.
    std::printf(
        "Executable=%s\nIdentifier=%s\nFormat=ELF64 x86-64\nAuthority=%s\n"
        "TeamIdentifier=%s\n",
        path.c_str(), check.identifier.c_str(), check.identifier.c_str(),
        check.team.empty() ? "not set" : check.team.c_str());
    return 0;
}
