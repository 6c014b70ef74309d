// The objects this library handed out, by address and kind. A handle is looked up here before
// anything reads through it, so that null, disposed, foreign and wrong-kind pointers are
// refused without ever being dereferenced.
#pragma once

#include <cstdint>

namespace vt {

enum class ObjectKind : uint8_t { Image, Graphics, Brush, FontFamily, Font, StringFormat, Stream };

// Whether a live object of this kind sits at the address.
bool is_registered(const void *address, ObjectKind kind);

// A member that keeps its object registered while it lives. Declared last, it is registered
// once everything else is built and leaves before anything else is torn down. Registering
// may throw std::bad_alloc.
template <ObjectKind Kind>
class Registration {
public:
    explicit Registration(const void *address);
    ~Registration();
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

private:
    const void *address_;
};

void register_object(const void *address, ObjectKind kind);
void unregister_object(const void *address);

template <ObjectKind Kind>
Registration<Kind>::Registration(const void *address) : address_(address) {
    register_object(address, Kind);
}

template <ObjectKind Kind>
Registration<Kind>::~Registration() {
    unregister_object(address_);
}

}  // namespace vt
