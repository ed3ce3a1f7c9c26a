/*
 * Helpers the filter tests share: loading a sample DLL from the test executable's folder and
 * reaching its class factory, building zeroed event records with chosen fields, and copying bytes
 * into and out of in-memory COM streams. FilterDll owns the module handle and frees it when
 * destroyed. When the load failed, symbol gives null and getClassObject gives E_FAIL, so a test
 * can assert on module() first.
 */
#include "FilterFakes.h"

#include <cstring>

FilterDll::FilterDll(const char* name) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    // The DLL is looked for beside the running executable, and the trailing separator is kept.
    // With no separator, npos + 1 wraps to 0, so the folder is empty and the bare name is loaded.
    folder = folder.substr(0, folder.find_last_of("\\/") + 1);
    module_ = LoadLibraryA((folder + name).c_str());
}

FilterDll::~FilterDll() {
    if (module_) FreeLibrary(module_);
}

FARPROC FilterDll::symbol(const char* name) const { return module_ ? GetProcAddress(module_, name) : nullptr; }

HRESULT FilterDll::getClassObject(REFCLSID clsid, REFIID iid, void** out) const {
    typedef HRESULT(STDAPICALLTYPE * Get)(REFCLSID, REFIID, void**);
    Get get = reinterpret_cast<Get>(symbol("DllGetClassObject"));
    return get ? get(clsid, iid, out) : E_FAIL;
}

MfxEvent note(int32_t time, uint8_t key, uint8_t velocity, uint32_t duration, uint8_t channel) {
    MfxEvent e = record(time, MfxNote, key, velocity, 40, channel);
    mfxdata::setNoteDuration(e, duration);
    return e;
}

MfxEvent record(int32_t time, int32_t type, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t channel) {
    MfxEvent e;
    // Zeroing the whole record first makes padding and unset fields predictable, which lets tests
    // compare records with memcmp.
    memset(&e, 0, sizeof e);
    e.time = time;
    e.channel = channel;
    e.type = type;
    e.data[0] = d0;
    e.data[1] = d1;
    e.data[2] = d2;
    return e;
}

MfxShortEvent shortEvent(int32_t time, uint8_t status, uint8_t d1, uint8_t d2) {
    return MfxShortEvent{time, status, d1, d2, 0};
}

std::vector<uint8_t> streamBytes(IStream* stream) {
    STATSTG stat{};
    // Only the size is needed, and STATFLAG_NONAME keeps Stat from allocating a name.
    stream->Stat(&stat, STATFLAG_NONAME);
    std::vector<uint8_t> bytes(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero{};
    // Reading starts at the first byte wherever writing left the position.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    // Trims the vector to what Read actually delivered.
    bytes.resize(got);
    return bytes;
}

ComRef<IStream> streamOver(const std::vector<uint8_t>& bytes) {
    ComRef<IStream> stream;
    // TRUE makes the stream free its memory block on its final release.
    CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
    ULONG put = 0;
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &put);
    LARGE_INTEGER zero{};
    // Rewinds so the filter under test reads from the first byte.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}
