#pragma once

#include <string>
#include <vector>

// A signed binary is the program's own bytes followed by a detached CMS signature over them
// (DER, SHA-256, signer certificate included) and a 16-byte trailer: the signature's length as
// a 32-bit little-endian number and the marker "TAVRINSIGv1\n".

namespace tavrin::codesign {

inline constexpr char kTrailerMarker[] = "TAVRINSIGv1\n";
inline constexpr size_t kTrailerBytes = 16;

struct SignedBinary {
    bool signedFile = false;               // a well-formed trailer was found
    std::vector<unsigned char> content;    // the bytes the signature covers
    std::vector<unsigned char> signature;  // DER
};

// Splits a file's bytes into content and signature.
SignedBinary splitSignedBinary(std::vector<unsigned char> bytes);

struct SignatureCheck {
    bool valid = false;
    std::string message;     // why it is not valid
    std::string team;        // signer certificate's organisational unit; empty when none
    std::string identifier;  // signer certificate's common name
};

// Verifies the signature against the root certificate in PEM form (`rootPem`); with an empty
// root only parses it and reports the signer (display without trust).
SignatureCheck checkSignature(const SignedBinary& binary, const std::string& rootPem, bool verify);

}  // namespace tavrin::codesign
