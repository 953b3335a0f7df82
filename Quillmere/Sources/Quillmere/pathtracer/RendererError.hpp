#pragma once
// The path tracer's error: thrown by the renderer's creation, its frame checks, the scene build and the
// realtime renderer's creation. what() is the message shown to the user.
#include <string>
#include <utility>

#include "support/Error.hpp"

namespace qm {

class RendererError : public Error {
public:
    enum class Kind { buildFailed, tooLarge, noDevice, noRaytracing };

    static RendererError buildFailed(std::string text) { return {Kind::buildFailed, std::move(text)}; }
    static RendererError tooLarge(std::string text) { return {Kind::tooLarge, std::move(text)}; }
    static RendererError noDevice() { return {Kind::noDevice, "no ray-tracing device"}; }
    static RendererError noRaytracing() {
        return {Kind::noRaytracing, "this CPU does not support the ray tracer"};
    }

    Kind kind() const noexcept { return kind_; }

private:
    RendererError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind_;
};

} // namespace qm
