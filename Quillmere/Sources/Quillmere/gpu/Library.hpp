#pragma once
// The GPU program's registry: a table of named functions with their variants, a library made from it with a
// set of macro definitions, the functions taken from the library and the pipelines made from them.
// Owner: shared; a made library, function or pipeline is immutable and safe from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/Kernel.hpp"
#include "gpu/RenderFunction.hpp"
#include "support/Error.hpp"

namespace qm::gpu {

enum class FunctionType : std::uint32_t { vertex = 1, fragment = 2, kernel = 3 };

inline std::optional<FunctionType> functionTypeFromRaw(std::uint32_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return static_cast<FunctionType>(raw);
}

// A failure to make a function or a pipeline, in the platform's words.
class LibraryError : public Error {
public:
    using Error::Error;
};

// Macro definitions a library is made with (name -> value, "1" for a plain switch).
struct CompileOptions {
    std::map<std::string, std::string> preprocessorMacros;
};

// Values of function constants, by index.
class FunctionConstantValues {
public:
    void setConstantValue(bool value, std::uint32_t index) { bools_[index] = value; }
    std::optional<bool> boolValue(std::uint32_t index) const {
        auto it = bools_.find(index);
        if (it == bools_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::uint32_t, bool> bools_;
};

// What a table entry is asked when a function is made: the library's macros and, when given, the constants.
struct VariantRequest {
    const CompileOptions& options;
    const FunctionConstantValues* constants = nullptr;

    bool macroDefined(const std::string& name) const { return options.preprocessorMacros.count(name) != 0; }
    // True when the macro is defined with a value other than "0" (as `#if NAME` reads it).
    bool macroTrue(const std::string& name) const {
        auto it = options.preprocessorMacros.find(name);
        return it != options.preprocessorMacros.end() && !it->second.empty() && it->second != "0";
    }
    // A bool constant at `index`; none when the function was made without constants or without this one.
    std::optional<bool> boolConstant(std::uint32_t index) const {
        return constants ? constants->boolValue(index) : std::nullopt;
    }
};

// One variant of a table entry, the function as the device runs it.
struct ProgramFunction {
    ProgramFunction() = default;
    ProgramFunction(FunctionType type_, KernelGroupFunction kernel_) : type(type_), kernel(kernel_) {}

    FunctionType type = FunctionType::kernel;
    KernelGroupFunction kernel = nullptr;
    VertexEntry vertex = nullptr;
    FragmentEntry fragment = nullptr;
    // Vertex: floats returned (position and varyings). Fragment: floats of its input record.
    std::uint32_t stageFloats = 0;
    // Fragment: float4 colours it returns (1 or 2).
    std::uint32_t colorOutputs = 0;
    FragmentFunctionOptions fragmentOptions;
};

// The variant of a vertex function `V fn(const ArgumentTable&, std::uint32_t vertexId)`.
template <auto Fn>
ProgramFunction vertexFunction() {
    using V = typename detail::VertexSignature<decltype(Fn)>::Out;
    detail::checkStageRecord<V>();
    ProgramFunction f;
    f.type = FunctionType::vertex;
    f.vertex = &detail::vertexEntry<Fn>;
    f.stageFloats = std::uint32_t(sizeof(V) / sizeof(float));
    return f;
}

// The variant of a fragment function `Out fn(const FragmentInput<V>&, const ArgumentTable&)`.
template <auto Fn>
ProgramFunction fragmentFunction(FragmentFunctionOptions options = {}) {
    using S = detail::FragmentSignature<decltype(Fn)>;
    detail::checkStageRecord<typename S::In>();
    static_assert(
        std::is_trivially_copyable_v<typename S::Out> &&
            (sizeof(typename S::Out) == sizeof(float4) || sizeof(typename S::Out) == 2 * sizeof(float4)),
        "a fragment function returns one float4 or two");
    ProgramFunction f;
    f.type = FunctionType::fragment;
    f.fragment = &detail::fragmentEntry<Fn>;
    f.stageFloats = std::uint32_t(sizeof(typename S::In) / sizeof(float));
    f.colorOutputs = std::uint32_t(sizeof(typename S::Out) / sizeof(float4));
    f.fragmentOptions = options;
    return f;
}

// Chooses the variant for a request; none when the entry cannot be specialised that way.
using FunctionFactory = std::function<std::optional<ProgramFunction>(const VariantRequest&)>;

class ProgramTable {
public:
    void addFunction(std::string name, FunctionFactory factory);
    // A kernel with a single variant.
    void addKernel(std::string name, KernelGroupFunction kernel);
    template <auto PerThread>
    void addKernel(std::string name) {
        addKernel(std::move(name), perThreadKernel<PerThread>());
    }
    // A vertex or fragment function with a single variant (for variants, addFunction with a factory that
    // returns vertexFunction<...>() or fragmentFunction<...>()).
    template <auto Fn>
    void addVertexFunction(std::string name) {
        addVariant(std::move(name), vertexFunction<Fn>());
    }
    template <auto Fn>
    void addFragmentFunction(std::string name, FragmentFunctionOptions options = {}) {
        addVariant(std::move(name), fragmentFunction<Fn>(options));
    }
    // An entry with one variant.
    void addVariant(std::string name, ProgramFunction function);

    const FunctionFactory* find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, FunctionFactory> entries_;
};

class Function final {
public:
    Function(std::string name, ProgramFunction function) : name_(std::move(name)), function_(function) {}
    const std::string& name() const { return name_; }
    FunctionType functionType() const { return function_.type; }
    const ProgramFunction& entry() const { return function_; }

private:
    std::string name_;
    ProgramFunction function_;
};

class Library final {
public:
    Library(const ProgramTable& program, CompileOptions options);

    // Null when the library has no function of that name.
    std::shared_ptr<Function> makeFunction(const std::string& name) const;
    // Specialised with function constants; throws LibraryError when the name is missing or the function
    // cannot be specialised with these values.
    std::shared_ptr<Function> makeFunction(const std::string& name,
                                           const FunctionConstantValues& constants) const;

    std::vector<std::string> functionNames() const { return program_.names(); }
    const CompileOptions& options() const { return options_; }

private:
    ProgramTable program_;
    CompileOptions options_;
};

class ComputePipelineState final {
public:
    explicit ComputePipelineState(std::shared_ptr<Function> function);
    const std::shared_ptr<Function>& function() const { return function_; }
    KernelGroupFunction kernel() const { return kernel_; }
    std::uint32_t maxTotalThreadsPerThreadgroup() const { return 1024; }
    std::uint32_t threadExecutionWidth() const { return 32; }

private:
    std::shared_ptr<Function> function_;
    KernelGroupFunction kernel_ = nullptr;
};

} // namespace qm::gpu
