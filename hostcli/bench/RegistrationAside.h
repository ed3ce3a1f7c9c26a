// A filter's registration in this process's own registry view, set aside so that the
// module finds the class in the other view only (and bridges it), then put back. While it
// is aside its copy is kept in the registry, so that a run ended before it could put it
// back is put right by the next (putBackLeftovers); Ctrl+C, a closed console or a fault
// nothing handled puts it back at once.
#pragma once

#include <string>
#include <vector>

class RegistrationAside {
public:
    // Keys under HKEY_LOCAL_MACHINE: where filters are registered (one subkey each),
    // and where the registration is kept while it is aside.
    RegistrationAside(std::string filtersKey, std::string holdKey);
    ~RegistrationAside();  // puts it back
    RegistrationAside(const RegistrationAside&) = delete;
    RegistrationAside& operator=(const RegistrationAside&) = delete;

    // The subkey named clsid with everything in it. One at a time: what was aside goes back first.
    bool setAside(const std::string& clsid, std::string& error);
    // True when nothing is aside.
    bool putBack(std::string& error);
    bool isAside() const { return !aside_.empty(); }

private:
    friend struct AsideRegistry;
    bool putBackHeld(std::string& error);

    std::string filters_, hold_, aside_;
};

// Puts back whatever an earlier run left under holdKey (where the filter has been
// registered again since, that registration stays); the subkeys it put back.
std::vector<std::string> putBackLeftovers(const std::string& filtersKey, const std::string& holdKey,
                                          std::string& error);
