#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

// The one way add-on code enters a process: an installed add-on binary is read once, checked
// (native test, code signature, signing team) and then loaded or started from that same sealed
// copy. A file swapped on disk after it was read is never run.

namespace tavrin::addons {

class VerifiedAddon {
public:
    // Reads and checks the binary; null with verifyInstalledBinary's error text when it fails.
    // Blocks while the signing tool runs.
    static std::unique_ptr<VerifiedAddon> verify(const QString& path, QString* error = nullptr);
    ~VerifiedAddon();
    VerifiedAddon(const VerifiedAddon&) = delete;
    VerifiedAddon& operator=(const VerifiedAddon&) = delete;

    // The path the add-on was read from.
    QString path() const;

    // Loads the checked bytes as a library (every symbol resolved now, none shared); false with
    // the loader's text, which names the add-on's path. A loaded add-on stays loaded until the
    // process ends; loading again does nothing.
    bool load(QString* error = nullptr);
    // An entry point of the loaded add-on; null when it exports none of that name or was not
    // loaded.
    void* resolve(const char* name) const;

    // Starts the checked bytes as a program in `process`, from this process, while this object
    // lives. The program's own path reads as an anonymous file, not the add-on's path.
    void start(QProcess& process, const QStringList& arguments) const;

private:
    VerifiedAddon();
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Verifies the add-on at `path` and loads it as a library, once per process and path: a library
// is never unloaded, so a later call returns the mapping already made (the file is still verified
// first, so a file swapped on disk since is refused). Null when the check fails (its text in
// `verifyError`) or the library does not load (the loader's text in `loadError`).
std::shared_ptr<VerifiedAddon> loadVerifiedLibrary(const QString& path, QString* verifyError,
                                                   QString* loadError);

}  // namespace tavrin::addons
