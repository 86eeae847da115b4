#pragma once

// The camera service's wire protocol: fixed-size records on a local sequenced-packet socket,
// with a descriptor attached to frame records (SCM_RIGHTS). Frames live in memfd slots of
// 1920x1080 BGRA; they are passed, never copied.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin::camera {

inline constexpr char kSocketName[] = "tavrin-camera.sock";
inline constexpr char kDeviceName[] = "Tavrin Virtual Camera";
inline constexpr char kDeviceId[] = "BAC4B305-4C38-44BE-A1D3-DA855F14415D";
inline constexpr char kDeviceModel[] = "Tavrin ON AIR camera";
inline constexpr char kManufacturer[] = "Tavrin";
inline constexpr char kSourceStreamName[] = "Tavrin Video";
inline constexpr char kSourceStreamId[] = "A45554B6-60F9-43F6-A15D-CA1549751510";
inline constexpr char kSinkStreamName[] = "Tavrin ON AIR Input";
inline constexpr char kSinkStreamId[] = "E734F43F-56DB-4615-8264-784E46AA1153";
inline constexpr char kViewerProperty[] = "4cc_vcus_glob_0000";
// The signing identifier the frame producer must carry.
inline constexpr char kProducerIdentifier[] = "com.corvanta.tavrin3.camera-output";

inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
inline constexpr std::size_t kStride = std::size_t(kWidth) * 4;
inline constexpr std::size_t kFrameBytes = kStride * kHeight;
inline constexpr std::uint32_t kFourccBgra = 0x41524742;  // 'B','G','R','A' in memory
inline constexpr int kSinkQueueSize = 3;
inline constexpr int kProducerPoolSize = 6;

enum class Scope : std::uint32_t { Provider = 0, Device = 1, SourceStream = 2, SinkStream = 3 };
enum class Stream : std::uint32_t { Source = 0, Sink = 1 };

enum class MessageType : std::uint32_t {
    // Requests, each answered by one Reply with the same request number.
    List = 1,           // reply text: the device and its streams, one a line
    GetProperties = 2,  // scope; text: names, one a line; reply text: "name=value" lines
    SetProperties = 3,  // scope; text: "name=value" lines
    Authorize = 4,      // stream
    Start = 5,          // stream
    Stop = 6,           // stream
    Enqueue = 7,  // sink frame: slot, sequence, pts, geometry; descriptor on a slot's first use
    Reply = 100,
    // Notices from the service.
    PropertyChanged = 200,  // text: "name=value"
    Frame = 201,            // to a started source: descriptor, slot (frame identity), pts
    Consumed = 202,         // to the producer: the sink took the frame of `sequence`
    Release = 203,          // to the producer: `slot` may be written again
};

struct Message {
    MessageType type = MessageType::Reply;
    std::uint32_t scope = 0;  // Scope or Stream
    std::uint64_t request = 0;
    std::int32_t status = 0;  // Reply: 0 done, otherwise the error code
    std::uint32_t slot = 0;
    std::uint64_t sequence = 0;
    std::int64_t ptsNs = 0;
    std::uint32_t ptsValid = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;
    std::uint32_t stride = 0;
    std::uint32_t reserved = 0;
    char domain[40] = {};
    char text[920] = {};

    void setText(const std::string& value);
    void setDomain(const std::string& value);
    std::string textValue() const;
    std::string domainValue() const;
};

// "$XDG_RUNTIME_DIR/tavrin-camera.sock"; empty when the variable is not set.
std::string socketPath();

// Sends one record, with `descriptor` attached when it is 0 or more; never waits when
// `dontWait`. False when it could not be sent whole.
bool sendMessage(int socket, const Message& message, int descriptor = -1, bool dontWait = false);

// Receives one record; a descriptor that came with it goes to `descriptor` (else -1).
// Returns 1 for a record, 0 when the peer has gone, -1 on an error (errno kept; EAGAIN when
// nothing is waiting on a non-blocking socket).
int receiveMessage(int socket, Message* message, int* descriptor);

// A memfd of one 1920x1080 BGRA frame, mapped for reading and writing.
struct FrameMemory {
    int descriptor = -1;
    unsigned char* pixels = nullptr;

    FrameMemory() = default;
    FrameMemory(const FrameMemory&) = delete;
    FrameMemory& operator=(const FrameMemory&) = delete;
    ~FrameMemory();
};
bool makeFrameMemory(FrameMemory* memory, const char* name);
// Maps a received frame descriptor read-only (and keeps the descriptor); false when its size
// is not one frame.
bool mapFrameMemory(FrameMemory* memory, int descriptor, bool writable = false);

}  // namespace tavrin::camera
