#pragma once

#include "camera-service/camera_service_core.h"

#include <sys/types.h>

#include <string>

namespace tavrin::camera {

// Asks the code-signing tool about one executable in two steps: who signed it (read without
// trust, so that a refusal can name the signer), then whether the signature is valid and chains
// to the maker's root. Runs without blocking: the owner waits for `descriptor` to become
// readable and calls `readable` until it reports the end.
class IdentityCheck {
public:
    IdentityCheck(std::string codesignTool, std::string executable);
    ~IdentityCheck();
    IdentityCheck(const IdentityCheck&) = delete;
    IdentityCheck& operator=(const IdentityCheck&) = delete;

    // False when the tool could not be started (the identity is then an unsigned one).
    bool start();
    // The pipe of the step that runs; -1 when none runs.
    int descriptor() const { return output_; }
    // Reads what is there; true once the check has ended (then `identity` holds the answer and
    // `descriptor` is -1).
    bool readable();
    const ProducerIdentity& identity() const { return identity_; }

private:
    bool startStep(bool verify);
    int finishStep();

    std::string tool_;
    std::string executable_;
    bool verifying_ = false;
    pid_t child_ = -1;
    int output_ = -1;
    std::string text_;
    ProducerIdentity identity_;
};

// The same, waiting for the answer (used once, for the service's own signature).
ProducerIdentity identifyExecutable(const std::string& codesignTool, const std::string& executable);

}  // namespace tavrin::camera
