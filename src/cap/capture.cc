#include "cap/capture.h"

#include <pcap/pcap.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

#include "cap/address_queue.h"
#include "cap/messages.h"
#include "platform/log.h"
#include "platform/signals.h"

namespace vandril::cap {
namespace {

// The running capture's writer, for CloseCaptureFileForExit. Never destroyed:
// the packet loop may still use it when the process ends.
std::atomic<PcapWriter*> g_capture_writer{nullptr};

void InstallFilter(pcap_t* handle, const CaptureOptions& o) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (pcap_lookupnet(o.InterfaceName.c_str(), &net, &mask, errbuf) != 0) {
    mask = PCAP_NETMASK_UNKNOWN;  // no IPv4 address on the interface
  }
  bpf_program program{0, nullptr};
  if (pcap_compile(handle, &program, o.Protocol.c_str(), 1, mask) != 0) {
    pcap_freecode(&program);
    log::Fatalf(msg::kSetFilterFailed, pcap_geterr(handle));
  }
  const int rc = pcap_setfilter(handle, &program);
  pcap_freecode(&program);
  if (rc != 0) {
    log::Fatalf(msg::kSetFilterFailed, pcap_geterr(handle));
  }
}

PcapWriter* OpenCaptureFile(const std::string& path, int link_type) {
  Result<std::unique_ptr<PcapWriter>> opened = PcapWriter::Open(path);
  if (!opened.ok()) {
    log::Fatalf(msg::kCreateOutputFailed, opened.error().text());
  }
  PcapWriter* writer = opened->release();
  if (Error e = writer->WriteFileHeader(kSnapLength, static_cast<uint32_t>(link_type))) {
    log::Fatalf(msg::kWriteHeaderFailed, e.text());
  }
  return writer;
}

}  // namespace

void runPacketLoop(PacketStream& packetSource, PcapWriter* pcapWriter) {
  while (std::optional<Packet> packet = packetSource.Next()) {
    printPacketInfo(*packet);
    if (pcapWriter == nullptr) {
      continue;
    }
    if (Error e = pcapWriter->WritePacket(packet->info, packet->data)) {
      log::Printf(msg::kWritePacketFailed, e.text());
    }
  }
}

void startPacketCapture(const CaptureOptions& o) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t* handle = pcap_open_live(o.InterfaceName.c_str(), kSnapLength, 1, kReadTimeoutMs, errbuf);
  if (handle == nullptr) {
    log::Fatalf(msg::kOpenInterfaceFailed, o.InterfaceName, errbuf);
  }
  InstallFilter(handle, o);
  const int link_type = pcap_datalink(handle);

  // The file is opened only now, so a bad filter leaves an existing file alone.
  PcapWriter* writer = nullptr;
  if (!o.PcapFile.empty()) {
    writer = OpenCaptureFile(o.PcapFile, link_type);
    g_capture_writer.store(writer);
  }

  // The stream and the loop outlive this task: the loop drains what is queued
  // after the stop, and the process may end under them, so neither is destroyed.
  auto* stream = new PacketStream(handle, link_type);

  // Subscribed before the listening line, so a signal sent after it stops the
  // capture instead of being lost.
  std::shared_ptr<sig::Channel> sig_chan = sig::Subscribe({SIGINT, SIGTERM});
  log::Outf(msg::kListening, o.InterfaceName, o.Protocol);

  new std::jthread([stream, writer] { runPacketLoop(*stream, writer); });

  (void)sig_chan->Wait();

  log::Out(msg::kStopping);
  if (writer != nullptr) {
    (void)writer->Close();
  }
  log::Out(msg::kCleaningUp);
  stream->CloseHandle();
}

void CloseCaptureFileForExit(PcapWriter& writer) {
  // No record starts once the close has begun, so the wait covers only the
  // record under way; one that has not ended by then (a file that no longer
  // drains) is left to the exit. Any other error of the close is ignored.
  if (Error e = writer.CloseWithin(kExitCloseWait); e.sys_errno() == ETIMEDOUT) {
    log::Printf(msg::kFinalCloseGaveUp, e.text());
  }
}

void CloseCaptureFileForExit() {
  if (PcapWriter* writer = g_capture_writer.load()) {
    CloseCaptureFileForExit(*writer);
  }
}

}  // namespace vandril::cap
