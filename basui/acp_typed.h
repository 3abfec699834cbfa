#pragma once
// Typed thread messages. A message that a thread receives has, at that
// thread's class, a contract: the types its two parameters carry (a count, a
// handle, a pointer to an object the receiver takes over). Poster and
// handler both go through the contract, so a post whose arguments do not fit
// the id does not compile, and neither does a handler whose parameters
// differ from it:
//
//   // the contract (server/acp_contracts.h)
//   template <> struct AcpContract<CToHostThread, ACP_INPUT_STRING> {
//       using WParam = uint32_t;  // the count of key codes
//       using LParam = int*;      // the key codes (new[]); the session frees them
//   };
//   // the poster
//   session->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_STRING>(count, keys.release()));
//   // the handler's map entry and signature
//   KVN_ON_TYPED_MESSAGE(ACP_INPUT_STRING, CToHostThread, OnInputString),
//   void CToHostThread::OnInputString(uint32_t count, int* keys);
//
// An argument fits a parameter when it converts to it and is a pointer
// exactly when the parameter is one: a number never stands for a pointer,
// nor a pointer for a number or a flag. Only the words of the message are
// typed: who frees what and when stays as each contract's comment says.
#include <concepts>
#include <cstdint>
#include <type_traits>

// Specialised once per (receiving thread class, message id); the primary
// template has no definition, so an id without a contract cannot be packed.
template <class Receiver, uint32_t Id>
struct AcpContract;

template <class Receiver, uint32_t Id>
concept AcpContracted = requires {
    typename AcpContract<Receiver, Id>::WParam;
    typename AcpContract<Receiver, Id>::LParam;
};

namespace acp_typed {

template <class T>
concept Word = std::is_pointer_v<T> || std::is_integral_v<T> || std::is_enum_v<T>;

template <class T>
inline constexpr bool kIsPointerLike =
    std::is_pointer_v<std::remove_cvref_t<T>> || std::is_null_pointer_v<std::remove_cvref_t<T>>;

// Whether an argument of type A may stand for a parameter of type P.
template <class A, class P>
concept Fits = std::is_convertible_v<A, P> && (kIsPointerLike<A> == std::is_pointer_v<P>) &&
               (!std::is_same_v<std::remove_cvref_t<A>, bool> || std::is_same_v<P, bool>);

template <Word T>
uintptr_t ToWord(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else
        return static_cast<uintptr_t>(value);
}

template <Word T>
T FromWord(uintptr_t word)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(word);
    else if constexpr (std::is_same_v<T, bool>)
        return word != 0;
    else
        return static_cast<T>(word);
}

struct Packer;

} // namespace acp_typed

// A message packed by its contract for one receiving thread class. Only
// AcpPack (and the runtime-id routes of a contracts header) make one; the
// route that posts it knows the receiver by its type.
template <class Receiver>
class AcpTypedMessage {
public:
    uint32_t Id() const { return m_id; }
    uintptr_t WParam() const { return m_wParam; }
    intptr_t LParam() const { return m_lParam; }

private:
    friend struct acp_typed::Packer;
    AcpTypedMessage(uint32_t id, uintptr_t wParam, intptr_t lParam) : m_id(id), m_wParam(wParam), m_lParam(lParam)
    {
    }
    uint32_t m_id;
    uintptr_t m_wParam;
    intptr_t m_lParam;
};

namespace acp_typed {
struct Packer {
    template <class Receiver>
    static AcpTypedMessage<Receiver> Make(uint32_t id, uintptr_t wParam, intptr_t lParam)
    {
        return AcpTypedMessage<Receiver>(id, wParam, lParam);
    }
};
} // namespace acp_typed

// Packs a message for Receiver by the contract of Id.
template <class Receiver, uint32_t Id, class A, class B>
    requires AcpContracted<Receiver, Id> && acp_typed::Fits<A, typename AcpContract<Receiver, Id>::WParam> &&
             acp_typed::Fits<B, typename AcpContract<Receiver, Id>::LParam>
AcpTypedMessage<Receiver> AcpPack(A wParam, B lParam)
{
    using C = AcpContract<Receiver, Id>;
    return acp_typed::Packer::Make<Receiver>(
        Id, acp_typed::ToWord<typename C::WParam>(static_cast<typename C::WParam>(wParam)),
        static_cast<intptr_t>(acp_typed::ToWord<typename C::LParam>(static_cast<typename C::LParam>(lParam))));
}
