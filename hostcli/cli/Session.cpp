/*
 * Owns one filter instance for the length of a command. open loads the library, finds the class by
 * name or CLSID, creates the module, builds a ReferenceHost with event journaling turned off, and
 * initialises the module against the host's context. initialized_ records that initialise
 * succeeded, so close calls terminate only then; close releases the module but keeps the host, and
 * the destructor releases the host last. State moves through IStatePersistence as a size call
 * followed by a copy call, and the file helpers read whole files and write them through a
 * temporary name.
 */
#include "Session.h"

#include <cstdio>

#include "ComIds.h"

// The module is terminated and released before the host is; this also cleans up after an open that
// failed partway.
Session::~Session() {
    close();
    if (host_) host_->Release();
}

void Session::close() {
    if (!module_) return;
    if (initialized_) module_->terminate();
    module_->Release();
    module_ = nullptr;
    initialized_ = false;
}

bool Session::open(const std::string& modulePath, const std::string& filter, std::string& error) {
    if (!loader_.load(modulePath, &error)) return false;
    const PluginClass* cls = loader_.find(filter);
    if (!cls) {
        error = "no filter \"" + filter + "\" in the module (palisander-host list shows the classes)";
        return false;
    }
    class_ = *cls;
    module_ = loader_.create(class_, &error);
    if (!module_) return false;
    host_ = new ReferenceHost();
    host_->events().setJournaling(false);
    // On refusal the module and host stay allocated, and close and the destructor release them.
    if (module_->initialize(host_->context()) != S_OK) {
        error = "the filter \"" + class_.name + "\" refused to connect to the host";
        return false;
    }
    initialized_ = true;
    return true;
}

bool Session::getState(std::vector<uint8_t>& out, std::string& error) const {
    ComRef<IStatePersistence> state(query<IStatePersistence>(hostiid::IStatePersistence));
    int32_t size = 0;
    // The first call, with no buffer, only asks for the size; a non-zero result or a negative size
    // counts as failure.
    if (!state || state->getState(nullptr, &size) != 0 || size < 0) {
        error = "the filter \"" + class_.name + "\" could not save its state";
        return false;
    }
    if (size == 0) {
        // An empty state: a valid one. The copy call only lets the snapshot go.
        uint8_t none = 0;
        int32_t capacity = 1;
        state->getState(&none, &capacity);
        out.clear();
        return true;
    }
    std::vector<uint8_t> bytes(size_t(size) + 1);  // never a zero-sized buffer
    // capacity goes in as the buffer's size and comes back as the number of bytes written, which
    // must lie between 0 and the size first reported. E.g. a reported 100 followed by 80 written
    // keeps 80 bytes.
    int32_t capacity = size;
    if (state->getState(bytes.data(), &capacity) != 0 || capacity < 0 || capacity > size) {
        error = "the filter \"" + class_.name + "\" could not save its state";
        return false;
    }
    bytes.resize(size_t(capacity));
    out.swap(bytes);
    return true;
}

bool Session::setState(const std::vector<uint8_t>& bytes, std::string& error) const {
    ComRef<IStatePersistence> state(query<IStatePersistence>(hostiid::IStatePersistence));
    if (!state) {
        error = "the filter \"" + class_.name + "\" keeps no state";
        return false;
    }
    // An empty state restores nothing: hosts keep no block for it.
    if (bytes.empty()) return true;
    if (state->setState(bytes.data(), int32_t(bytes.size())) != 0) {
        error = "the filter \"" + class_.name + "\" refused the state";
        return false;
    }
    return true;
}

bool readFileBytes(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    out.swap(bytes);
    return true;
}

bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    std::string temp = path + ".part";
    // The data goes to the path plus ".part" first, so an existing file at path is replaced only
    // once everything has been written.
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        error = "cannot write " + path;
        return false;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked too, since buffered data is flushed there; it is called even when fwrite
    // fell short.
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok) {
        // The temporary file is removed on any failure after it was opened.
        DeleteFileA(temp.c_str());
        error = "cannot write " + path;
    }
    return ok;
}
