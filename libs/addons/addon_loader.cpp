/*
 * Checks an add-on binary and runs it only from the sealed copy that was checked, either as a
 * library in this process or as a separate program. verify() makes the copy, and load() or start()
 * then use it without reading the original path again. loadVerifiedLibrary adds a table shared by
 * the process, guarded by a mutex, that keeps one loaded library per path.
 */
#include "addons/addon_loader.h"

#include "addons/binary_verification.h"
#include "platform/codesign/sealed_copy.h"

#include <QHash>
#include <QProcess>

#include <mutex>

namespace tavrin::addons {

struct VerifiedAddon::Impl {
    QString path;
    std::unique_ptr<platform::SealedCopy> copy;
    // Null until a load succeeds; load() takes any other value as done.
    void* library = nullptr;
};

VerifiedAddon::VerifiedAddon() : d(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
VerifiedAddon::~VerifiedAddon() = default;

std::unique_ptr<VerifiedAddon> VerifiedAddon::verify(const QString& path, QString* error) {
    std::unique_ptr<platform::SealedCopy> copy = sealVerifiedBinary(path, error);
    if (!copy)
        return nullptr;
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<VerifiedAddon> addon(new VerifiedAddon);
    addon->d->path = path;
    addon->d->copy = std::move(copy);
    return addon;
}

QString VerifiedAddon::path() const {
    return d->path;
}

bool VerifiedAddon::load(QString* error) {
    if (d->library)
        return true;
    QString text;
    d->library = d->copy->loadLibrary(&text);
    if (d->library)
        return true;
    // The loader names the copy; the operator knows the add-on by its file.
    const QString copyPath = d->copy->path();
    // Only a leading "<copy path>:" is replaced; a text of another form is passed on as it is.
    if (text.startsWith(copyPath + QLatin1Char(':')))
        text.replace(0, copyPath.size(), d->path);
    if (error)
        *error = text;
    return false;
}

void* VerifiedAddon::resolve(const char* name) const {
    return platform::SealedCopy::resolve(d->library, name);
}

void VerifiedAddon::start(QProcess& process, const QStringList& arguments) const {
    process.start(d->copy->path(), arguments);
}

namespace {

struct LoadedLibraries {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<VerifiedAddon>> byPath;
};

LoadedLibraries& loadedLibraries() {
    // Never freed: detached sender, receiver and capture threads may load an add-on while the
    // process ends.
    static LoadedLibraries* const libraries = new LoadedLibraries;
    return *libraries;
}

}  // namespace

std::shared_ptr<VerifiedAddon> loadVerifiedLibrary(const QString& path, QString* verifyError,
                                                   QString* loadError) {
    // Nothing of the add-on runs before its bytes passed the verification.
    std::unique_ptr<VerifiedAddon> verified = VerifiedAddon::verify(path, verifyError);
    if (!verified)
        return nullptr;
    LoadedLibraries& libraries = loadedLibraries();
    // Taken after the verification, so a slow check of one add-on does not hold up the others. Two
    // threads may verify the same path at once; the first to get the lock loads it, and the second
    // finds that entry and drops its own copy.
    std::lock_guard lock(libraries.mutex);
    std::shared_ptr<VerifiedAddon> library = libraries.byPath.value(path);
    // A failed load is not stored, so the next call tries again.
    if (!library && verified->load(loadError)) {
        library = std::move(verified);
        libraries.byPath.insert(path, library);
    }
    return library;
}

}  // namespace tavrin::addons
