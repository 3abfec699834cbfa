#pragma once
// CUiHandle: an object of the user interface (a server status panel) that a
// descriptor owns without knowing its type. The user interface creates it
// and hands over the function that deletes it.
#include <utility>

class CUiHandle {
public:
    using Destroy = void (*)(void* object);

    CUiHandle() = default;
    CUiHandle(void* object, Destroy destroy) : m_pObject(object), m_pfnDestroy(destroy) {}
    ~CUiHandle() { Reset(); }
    CUiHandle(const CUiHandle&) = delete;
    CUiHandle& operator=(const CUiHandle&) = delete;
    CUiHandle(CUiHandle&& other) noexcept
        : m_pObject(std::exchange(other.m_pObject, nullptr)), m_pfnDestroy(std::exchange(other.m_pfnDestroy, nullptr))
    {
    }
    CUiHandle& operator=(CUiHandle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_pObject = std::exchange(other.m_pObject, nullptr);
            m_pfnDestroy = std::exchange(other.m_pfnDestroy, nullptr);
        }
        return *this;
    }

    void* Get() const { return m_pObject; }
    explicit operator bool() const { return m_pObject != nullptr; }
    // Deletes the object held (if any) and holds object instead.
    void Reset(void* object = nullptr, Destroy destroy = nullptr)
    {
        void* old = std::exchange(m_pObject, object);
        Destroy oldDestroy = std::exchange(m_pfnDestroy, destroy);
        if (old && oldDestroy)
            oldDestroy(old);
    }

private:
    void* m_pObject = nullptr;
    Destroy m_pfnDestroy = nullptr;
};
