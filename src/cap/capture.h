#pragma once
// The capture task: opens the interface for live capture with the BPF filter,
// writes the optional capture file, feeds the address queue from the packet
// loop, and stops at the first SIGINT or SIGTERM.
//
// Exit order for main: SIGINT/SIGTERM reach this task and the main thread's own
// stop side by side. Before its final exit (log::Exit(0) after "主进程退出"),
// main calls CloseCaptureFileForExit(); no record starts once it has begun, and
// it returns once the capture file is closed after the record under way, so the
// file ends with whole records however the two stops interleave. A record write
// that does not end (a FIFO nobody reads, a stalled network file system) holds the
// close up for kExitCloseWait at most, so that the stop always ends the process;
// the logger then says that the file's last record may be cut.

#include <chrono>
#include <string>

#include "cap/packet_stream.h"
#include "cap/pcap_writer.h"

namespace vandril::cap {

/// The command line's -i, -f and -o.
struct CaptureOptions {
  std::string InterfaceName;
  std::string Protocol;
  std::string PcapFile;  // empty: no capture file
};

inline constexpr int kSnapLength = 65535;
inline constexpr int kReadTimeoutMs = 10;
/// How long the final close waits for a record write in progress.
inline constexpr std::chrono::seconds kExitCloseWait{3};

/// Runs the capture until the first SIGINT or SIGTERM, then closes the capture
/// file and the handle and returns; the packet loop drains the stream on its own
/// task afterwards. Set-up failures are fatal log lines (status 1). Prints the
/// listening, stopping and cleaning-up lines on standard output.
void startPacketCapture(const CaptureOptions& o);

/// Takes every packet of the stream, queues its source (printPacketInfo) and
/// writes its record when `pcapWriter` is set; logs a failed write and goes on.
/// Returns when the stream has ended and is drained.
void runPacketLoop(PacketStream& packetSource, PcapWriter* pcapWriter);

/// Closes the running capture's file, waiting for the record under way at most
/// kExitCloseWait (then it logs kFinalCloseGaveUp and returns with the file left
/// open for the exit to release); records that start later fail with "file
/// already closed". No-op without a capture file. Safe from any thread, any
/// number of times.
void CloseCaptureFileForExit();
/// The same for `writer`.
void CloseCaptureFileForExit(PcapWriter& writer);

}  // namespace vandril::cap
