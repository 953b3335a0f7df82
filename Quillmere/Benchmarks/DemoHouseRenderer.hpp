#pragma once
// The demo house loaded into a path tracer under the day sky at a frame size, for the realtime renderer's
// benchmarks; null when the house has not been generated (`make build` makes it).
#include <filesystem>
#include <memory>
#include <string>

#include "gpu/Device.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/Renderer.hpp"

namespace bench {

inline const std::filesystem::path kDemoHouse =
    std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";

inline std::shared_ptr<qm::Renderer> demoHouseRenderer(std::int64_t width, std::int64_t height) {
    if (!std::filesystem::exists(kDemoHouse)) return nullptr;
    const auto quiet = [](const std::string&) {};
    qm::LoadedModel model = qm::GLBLoader::load(kDemoHouse);
    qm::ResolvedScene resolved = qm::SceneDescription::resolveSource(std::nullopt, kDemoHouse, model, quiet);
    std::shared_ptr<qm::Renderer> pt = qm::Renderer::create(qm::gpu::Device::createSystemDefault());
    pt->log = quiet;
    pt->load(std::move(model), std::move(resolved.scene));
    pt->setEnvironment(qm::EnvironmentPreset::preset(qm::TimeOfDay::day));
    pt->resize(width, height);
    return pt;
}

} // namespace bench
