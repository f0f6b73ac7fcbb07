#pragma once
#include <cstring>

namespace Quillon {

// What the hosted plug-in's editor may ask of AAX: the host's handling of a
// mouse event on one of its parameters (0 down, 1 up, 2 drag).
class IAAXHost {
public:
    virtual void HandleParameterMouseEvent(int paramIndex, int event) = 0;

protected:
    ~IAAXHost() = default;
};

// Mix-in of a plug-in editor view that wants to reach AAX. Its first member
// is filled by the adapter when it opens the editor.
//
// Plug-in and wrapper are separate images, so the adapter never casts the view
// across them: it asks the view's queryInterface for `iid`, and a view that
// implements this mix-in answers with a pointer to it.
class AAXHostNotifier {
public:
    IAAXHost* mAAXHost = nullptr;

    // Project interface id, 16 bytes as an interface query takes it.
    static constexpr char iid[16] = {'Q', 'u', 'i', 'l', 'A', 'A', 'X', 'H',
                                     'o', 's', 't', 'N', 'o', 't', 'f', '1'};
    static bool IsIID(const char* queried) { return queried && std::memcmp(queried, iid, sizeof iid) == 0; }

protected:
    ~AAXHostNotifier() = default;
};

// The notifier of an object that answers interface queries
// (`int queryInterface(const char iid[16], void** obj)`, 0 on success), or null.
template <class Unknown>
AAXHostNotifier* FindAAXHostNotifier(Unknown* object) {
    if (!object)
        return nullptr;
    void* found = nullptr;
    if (object->queryInterface(AAXHostNotifier::iid, &found) != 0)
        return nullptr;
    return static_cast<AAXHostNotifier*>(found);
}

}  // namespace Quillon
