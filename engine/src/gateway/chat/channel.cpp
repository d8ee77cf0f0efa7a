/*
 * Joins a producer of chunks to a response body through a channel of limited size. The producer
 * calls send_all as often as it likes and end_body once at the end; the body hands the chunks out
 * through next or try_next until it meets a null chunk or an error, and stays ended from then on.
 */
#include "gateway/chat/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

namespace gateway::chat {

namespace asio = boost::asio;

namespace {

class ChannelBody final : public BodyStream {
 public:
  explicit ChannelBody(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~ChannelBody() override {
    // Cancelling completes a send that waits for room; closing fails every later one.
    channel_->cancel();
    channel_->close();
  }

  asio::awaitable<sse::Bytes> next() override {
    // Nothing is sent after the end mark, so waiting again would never finish.
    if (ended_) co_return nullptr;
    // A chunk already waiting is taken without suspending.
    boost::system::error_code ec;
    sse::Bytes bytes;
    // The handler runs before try_receive returns, so both locals are set once it reports true.
    const bool taken = channel_->try_receive([&](boost::system::error_code e, sse::Bytes b) {
      ec = e;
      bytes = std::move(b);
    });
    if (!taken)
      std::tie(ec, bytes) = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !bytes) {
      ended_ = true;
      co_return nullptr;
    }
    co_return bytes;
  }

  // False means only that nothing is waiting yet. The end is reported as true with a null chunk.
  bool try_next(sse::Bytes& chunk) override {
    if (ended_) {
      chunk = nullptr;
      return true;
    }
    boost::system::error_code ec;
    sse::Bytes bytes;
    if (!channel_->try_receive([&](boost::system::error_code e, sse::Bytes b) {
          ec = e;
          bytes = std::move(b);
        }))
      return false;
    if (ec || !bytes) {
      ended_ = true;
      bytes = nullptr;
    }
    chunk = std::move(bytes);
    return true;
  }

 private:
  std::shared_ptr<Channel> channel_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<Channel> make_channel(const asio::any_io_executor& ex) {
  return std::make_shared<Channel>(ex, kChannelChunks);
}

std::shared_ptr<BodyStream> body_stream(std::shared_ptr<Channel> channel) {
  return std::make_shared<ChannelBody>(std::move(channel));
}

asio::awaitable<bool> send_all(const Chunks& chunks, Channel& channel) {
  for (const auto& chunk : chunks) {
    // A null chunk is the end mark, so passing one on here would cut the body short.
    if (!chunk || chunk->empty()) continue;
    // Room in the channel, or a reader waiting: no need to suspend.
    if (channel.try_send(boost::system::error_code{}, chunk)) continue;
    auto [ec] = co_await channel.async_send(boost::system::error_code{}, chunk,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> end_body(Channel& channel) {
  if (channel.try_send(boost::system::error_code{}, sse::Bytes{})) co_return;
  // The channel is full, so the end mark waits for room behind the earlier chunks. A failure means
  // the reader is gone and needs no mark.
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, sse::Bytes{},
                                          asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace gateway::chat
