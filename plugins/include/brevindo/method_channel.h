// Method channels over the host's messenger, with the host's standard method codec.
// Header-only C++17, shared by the program and its plug-ins, so both sides encode alike.
//
// The codec. A value is one type byte followed by its data, integers little-endian:
//   0 null | 1 true | 2 false | 3 int32 (4 bytes) | 4 int64 (8 bytes) | 6 double (8 bytes)
//   7 string (size, UTF-8 bytes) | 12 list (size, values) | 13 map (size, key/value pairs)
// A size is one byte below 254; 254 and two bytes; 255 and four bytes.
// A method call is the method name (a string value) followed by its one argument value.
// A reply is a success envelope (byte 0, value), an error envelope (byte 1, code string,
// message string or null, details value) or empty: "not implemented".
#ifndef BREVINDO_METHOD_CHANNEL_H
#define BREVINDO_METHOD_CHANNEL_H

#include "brevindo/plugin_api.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bvplugin {

struct Value {
    enum class Type : uint8_t { null, boolean, int32, int64, real, string, list, map };
    Type type = Type::null;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;
    // list: the elements; map: key, value, key, value, ...
    std::vector<Value> items;

    static Value ofBool(bool b) { Value v; v.type = Type::boolean; v.boolean = b; return v; }
    static Value ofInt32(int32_t i) { Value v; v.type = Type::int32; v.integer = i; return v; }
    static Value ofInt64(int64_t i) { Value v; v.type = Type::int64; v.integer = i; return v; }
    static Value ofDouble(double d) { Value v; v.type = Type::real; v.real = d; return v; }
    static Value ofString(std::string s) { Value v; v.type = Type::string; v.text = std::move(s); return v; }
    static Value ofList(std::vector<Value> items) { Value v; v.type = Type::list; v.items = std::move(items); return v; }
    static Value ofMap(std::vector<std::pair<std::string, Value>> entries)
    {
        Value v;
        v.type = Type::map;
        for (auto& e : entries) {
            v.items.push_back(ofString(e.first));
            v.items.push_back(std::move(e.second));
        }
        return v;
    }
    bool isNull() const { return type == Type::null; }
    bool isInteger() const { return type == Type::int32 || type == Type::int64; }
    // The value of a map's string key, or nullptr.
    const Value* find(const std::string& key) const
    {
        if (type != Type::map)
            return nullptr;
        for (size_t i = 0; i + 1 < items.size(); i += 2)
            if (items[i].type == Type::string && items[i].text == key)
                return &items[i + 1];
        return nullptr;
    }
};

struct MethodCall {
    std::string method;
    Value arguments;
};

struct MethodReply {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    Value value; // success: the result; error: the details
    std::string errorCode;
    std::string errorMessage;
};

namespace codec {

using Bytes = std::vector<uint8_t>;

inline void putSize(Bytes& out, size_t size)
{
    if (size < 254) {
        out.push_back(static_cast<uint8_t>(size));
    } else if (size <= 0xffff) {
        out.push_back(254);
        out.push_back(static_cast<uint8_t>(size & 0xff));
        out.push_back(static_cast<uint8_t>(size >> 8));
    } else {
        out.push_back(255);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>((size >> (8 * i)) & 0xff));
    }
}

inline void putLittle(Bytes& out, uint64_t bits, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>((bits >> (8 * i)) & 0xff));
}

inline void encodeValue(Bytes& out, const Value& v)
{
    switch (v.type) {
    case Value::Type::null: out.push_back(0); break;
    case Value::Type::boolean: out.push_back(v.boolean ? 1 : 2); break;
    case Value::Type::int32:
        out.push_back(3);
        putLittle(out, static_cast<uint32_t>(static_cast<int32_t>(v.integer)), 4);
        break;
    case Value::Type::int64:
        out.push_back(4);
        putLittle(out, static_cast<uint64_t>(v.integer), 8);
        break;
    case Value::Type::real: {
        out.push_back(6);
        uint64_t bits = 0;
        std::memcpy(&bits, &v.real, sizeof bits);
        putLittle(out, bits, 8);
        break;
    }
    case Value::Type::string:
        out.push_back(7);
        putSize(out, v.text.size());
        out.insert(out.end(), v.text.begin(), v.text.end());
        break;
    case Value::Type::list:
        out.push_back(12);
        putSize(out, v.items.size());
        for (const Value& item : v.items)
            encodeValue(out, item);
        break;
    case Value::Type::map:
        out.push_back(13);
        putSize(out, v.items.size() / 2);
        for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
            encodeValue(out, v.items[i]);
            encodeValue(out, v.items[i + 1]);
        }
        break;
    }
}

// Reads values from an untrusted buffer: every read is bounds-checked and nesting is
// limited, so a malformed message is refused instead of read past its end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos == m_size; }
    bool byte(uint8_t& b)
    {
        if (m_pos >= m_size)
            return false;
        b = m_data[m_pos++];
        return true;
    }
    bool little(uint64_t& bits, int bytes)
    {
        if (m_size - m_pos < static_cast<size_t>(bytes))
            return false;
        bits = 0;
        for (int i = 0; i < bytes; ++i)
            bits |= static_cast<uint64_t>(m_data[m_pos++]) << (8 * i);
        return true;
    }
    bool size(size_t& n)
    {
        uint8_t b = 0;
        if (!byte(b))
            return false;
        uint64_t bits = b;
        if (b == 254 && !little(bits, 2))
            return false;
        if (b == 255 && !little(bits, 4))
            return false;
        n = static_cast<size_t>(bits);
        // Every element takes at least one byte: a count beyond what is left is a lie.
        return n <= m_size - m_pos;
    }
    bool value(Value& v, int depth = 0)
    {
        if (depth > 64)
            return false;
        uint8_t type = 0;
        if (!byte(type))
            return false;
        uint64_t bits = 0;
        size_t n = 0;
        switch (type) {
        case 0: v = Value(); return true;
        case 1: v = Value::ofBool(true); return true;
        case 2: v = Value::ofBool(false); return true;
        case 3:
            if (!little(bits, 4))
                return false;
            v = Value::ofInt32(static_cast<int32_t>(static_cast<uint32_t>(bits)));
            return true;
        case 4:
            if (!little(bits, 8))
                return false;
            v = Value::ofInt64(static_cast<int64_t>(bits));
            return true;
        case 6: {
            if (!little(bits, 8))
                return false;
            double d = 0;
            std::memcpy(&d, &bits, sizeof d);
            v = Value::ofDouble(d);
            return true;
        }
        case 7:
            if (!size(n))
                return false;
            v = Value::ofString(std::string(reinterpret_cast<const char*>(m_data + m_pos), n));
            m_pos += n;
            return true;
        case 12:
        case 13: {
            if (!size(n))
                return false;
            v = Value();
            v.type = type == 12 ? Value::Type::list : Value::Type::map;
            const size_t count = type == 12 ? n : n * 2;
            for (size_t i = 0; i < count; ++i) {
                Value item;
                if (!value(item, depth + 1))
                    return false;
                v.items.push_back(std::move(item));
            }
            return true;
        }
        default:
            return false;
        }
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

inline Bytes encodeMethodCall(const std::string& method, const Value& arguments)
{
    Bytes out;
    encodeValue(out, Value::ofString(method));
    encodeValue(out, arguments);
    return out;
}

inline std::optional<MethodCall> decodeMethodCall(const uint8_t* data, size_t size)
{
    Reader r(data, size);
    Value name;
    MethodCall call;
    if (!r.value(name) || name.type != Value::Type::string || !r.value(call.arguments) || !r.atEnd())
        return std::nullopt;
    call.method = name.text;
    return call;
}

inline Bytes encodeSuccess(const Value& result)
{
    Bytes out{0};
    encodeValue(out, result);
    return out;
}

inline Bytes encodeError(const std::string& code, const std::string& message, const Value& details = Value())
{
    Bytes out{1};
    encodeValue(out, Value::ofString(code));
    encodeValue(out, message.empty() ? Value() : Value::ofString(message));
    encodeValue(out, details);
    return out;
}

// nullopt for a malformed reply.
inline std::optional<MethodReply> decodeReply(const uint8_t* data, size_t size)
{
    MethodReply reply;
    if (size == 0)
        return reply; // not implemented
    Reader r(data, size);
    uint8_t kind = 0;
    r.byte(kind);
    if (kind == 0) {
        reply.kind = MethodReply::Kind::success;
        if (!r.value(reply.value) || !r.atEnd())
            return std::nullopt;
        return reply;
    }
    if (kind != 1)
        return std::nullopt;
    Value code;
    Value message;
    reply.kind = MethodReply::Kind::error;
    if (!r.value(code) || code.type != Value::Type::string || !r.value(message) || !r.value(reply.value) || !r.atEnd())
        return std::nullopt;
    if (message.type != Value::Type::string && !message.isNull())
        return std::nullopt;
    reply.errorCode = code.text;
    reply.errorMessage = message.text;
    return reply;
}

} // namespace codec

// A plug-in's end of a named channel. Method calls from the program reach the handler,
// which answers through the MethodResult before it returns; an unanswered call gets the
// not-implemented reply. invokeMethod sends a call to the program without waiting.
class MethodResult {
public:
    MethodResult(const BvHostApi* api, BvMessenger* messenger, BvResponseHandle* response)
        : m_api(api), m_messenger(messenger), m_response(response) {}
    ~MethodResult() { notImplemented(); }
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(const Value& value) { send(codec::encodeSuccess(value)); }
    void error(const std::string& code, const std::string& message, const Value& details = Value())
    {
        send(codec::encodeError(code, message, details));
    }
    void notImplemented() { send({}); }

private:
    void send(const codec::Bytes& bytes)
    {
        if (!m_response)
            return;
        m_api->messenger_send_response(m_messenger, m_response, bytes.data(), bytes.size());
        m_response = nullptr;
    }
    const BvHostApi* m_api;
    BvMessenger* m_messenger;
    BvResponseHandle* m_response;
};

class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall&, MethodResult&)>;

    MethodChannel(const BvHostApi* api, BvMessenger* messenger, std::string name)
        : m_api(api), m_messenger(messenger), m_name(std::move(name)) {}
    ~MethodChannel()
    {
        if (m_handler)
            m_api->messenger_set_message_handler(m_messenger, m_name.c_str(), nullptr, nullptr);
    }
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return m_name; }

    void setMethodCallHandler(Handler handler)
    {
        m_handler = std::move(handler);
        m_api->messenger_set_message_handler(m_messenger, m_name.c_str(), m_handler ? &MethodChannel::onMessage : nullptr, this);
    }

    // Fire and forget: no reply is asked for.
    void invokeMethod(const std::string& method, const Value& arguments = Value())
    {
        const codec::Bytes bytes = codec::encodeMethodCall(method, arguments);
        m_api->messenger_send(m_messenger, m_name.c_str(), bytes.data(), bytes.size(), nullptr, nullptr);
    }

private:
    static void onMessage(BvMessenger* messenger, const uint8_t* message, size_t size, BvResponseHandle* response, void* self)
    {
        auto* channel = static_cast<MethodChannel*>(self);
        MethodResult result(channel->m_api, messenger, response);
        const std::optional<MethodCall> call = codec::decodeMethodCall(message, size);
        if (!call) {
            result.error("bad_message", "mensagem mal formada no canal " + channel->m_name);
            return;
        }
        if (channel->m_handler)
            channel->m_handler(*call, result);
    }

    const BvHostApi* m_api;
    BvMessenger* m_messenger;
    std::string m_name;
    Handler m_handler;
};

} // namespace bvplugin

#endif // BREVINDO_METHOD_CHANNEL_H
