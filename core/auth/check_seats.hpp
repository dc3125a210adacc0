// core/auth/check_seats.hpp
// Places for the secret checks that wait on somebody else (the cloud password
// of the PIN provisioning): a few in flight over the whole server, and a
// smaller share for each client, so that no client can hold them all.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarveno {

class CheckSeats {
  public:
    struct Limits {
        size_t total = 0;       // checks in flight over the whole server
        size_t per_client = 0;  // checks in flight of one client
    };
    CheckSeats() = default;
    CheckSeats(const CheckSeats&) = delete;
    CheckSeats& operator=(const CheckSeats&) = delete;

    // A place taken by one check, given back when it goes.
    class Seat {
      public:
        Seat(Seat&& other) noexcept : seats_(other.seats_), client_(std::move(other.client_)) {
            other.seats_ = nullptr;
        }
        Seat(const Seat&) = delete;
        Seat& operator=(const Seat&) = delete;
        Seat& operator=(Seat&&) = delete;
        ~Seat();

      private:
        friend class CheckSeats;
        Seat(CheckSeats* seats, std::string client) : seats_(seats), client_(std::move(client)) {}
        CheckSeats* seats_;
        std::string client_;
    };

    // A place for a check of `client`, or nothing while the client holds its
    // share or the server holds every place. Never waits.
    std::optional<Seat> take(const std::string& client, Limits limits);

  private:
    void give_back(const std::string& client);
    std::mutex lock_;
    size_t taken_ = 0;
    // Only clients with a check in flight have an entry: the map holds at
    // most `total` of them, whoever sends.
    std::unordered_map<std::string, size_t> by_client_;
};

}  // namespace tarveno
