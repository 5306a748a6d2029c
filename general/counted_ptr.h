#ifndef KORVA_GENERAL_COUNTED_PTR_H
#define KORVA_GENERAL_COUNTED_PTR_H
// Non-intrusive shared-ownership handles.
//
// A control block keeps two counts: how many handles share it, and how many
// of those handles own the object (strong references).  The object goes with
// the last strong reference, the block with the last handle.  The counts are
// atomic: one object may be shared by handles on several threads (every
// successful Message shares one, and the relational store's worker makes
// them as the loop thread does).

#include <atomic>
#include <new>

namespace arg {

class generic_reference {
public:
    class counted_ptr_body {
    public:
        counted_ptr_body(void* o, void (*d)(void*))
            : object(o), handle_count(1), strong_count(0), deleter(d)
        {}
        virtual ~counted_ptr_body() {}

        void* object;                   // null once the last strong reference went
        std::atomic<int> handle_count;  // handles sharing this block
        std::atomic<int> strong_count;  // owning references
        void (*deleter)(void*);         // destroys the object; accepts null
    };

    // If the block cannot be allocated the object is destroyed before the
    // failure is passed on, so it never leaks.
    generic_reference(void* object, void (*deleter)(void*)) : body(nullptr)
    {
        try {
            body = new counted_ptr_body(object, deleter);
        } catch (...) {
            if (deleter) deleter(object);
            throw;
        }
    }

    generic_reference(const generic_reference& other) : body(other.body) { ++body->handle_count; }

    // Take the source first so that self-assignment is harmless.
    generic_reference& operator=(const generic_reference& other)
    {
        counted_ptr_body* b = other.body;
        ++b->handle_count;
        release_handle();
        body = b;
        return *this;
    }

    virtual ~generic_reference() { release_handle(); }

    void* get() const { return body->object; }
    bool less(void* p) const { return get() < p; }

    void swap(generic_reference& other)
    {
        counted_ptr_body* b = body;
        body = other.body;
        other.body = b;
    }

    void increment_strong_references() { ++body->strong_count; }

    void decrement_strong_references()
    {
        if (body->strong_count <= 0) return;  // never owned: nothing to give up
        if (--body->strong_count == 0) {
            void* o = body->object;
            body->object = nullptr;
            if (body->deleter) body->deleter(o);
        }
    }

    int handle_references() const { return body->handle_count; }
    int strong_references() const { return body->strong_count; }

private:
    void release_handle()
    {
        if (--body->handle_count == 0) {
            void* o = body->object;
            body->object = nullptr;
            if (body->deleter) body->deleter(o);
            delete body;
        }
        body = nullptr;
    }

    counted_ptr_body* body;
};

template <class T>
class typed_reference : public generic_reference {
public:
    static void do_delete(void* p) { delete static_cast<T*>(p); }

    explicit typed_reference(T* p) : generic_reference(p, &typed_reference<T>::do_delete) {}
    typed_reference(const typed_reference& other) = default;
    typed_reference& operator=(const typed_reference& other) = default;
    virtual ~typed_reference() {}

    T* get() const { return static_cast<T*>(generic_reference::get()); }
};

// A handle that holds one strong reference for its whole life.
template <class T>
class counted_ptr : public typed_reference<T> {
public:
    explicit counted_ptr(T* p = nullptr) : typed_reference<T>(p)
    {
        this->increment_strong_references();
    }

    counted_ptr(const counted_ptr& other) : typed_reference<T>(other)
    {
        this->increment_strong_references();
    }

    // Source first, then our own reference: self-assignment changes nothing
    // and the old object goes with its last strong reference.
    counted_ptr& operator=(const counted_ptr& other)
    {
        const_cast<counted_ptr&>(other).increment_strong_references();
        this->decrement_strong_references();
        generic_reference::operator=(other);
        return *this;
    }

    virtual ~counted_ptr() { this->decrement_strong_references(); }

    // Replace the object: a temporary takes the new one and swaps it in; the
    // temporary then gives up the old one.
    void reset(T* p = nullptr)
    {
        counted_ptr tmp(p);
        this->swap(tmp);
    }

    T* operator->() const { return this->get(); }
    T& operator*() const { return *this->get(); }
    explicit operator bool() const { return this->get() != nullptr; }
};

}  // namespace arg

#endif
