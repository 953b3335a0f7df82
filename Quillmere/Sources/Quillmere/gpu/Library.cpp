/*
 * Registers named GPU functions as factories and turns them into functions and compute pipelines.
 * A lookup finds the factory by name, hands it the library's macros and optional constants, and
 * wraps the variant it returns in a new Function. A kernel's Function can then become a pipeline,
 * which checks it once at construction.
 */
#include "gpu/Library.hpp"

namespace qm::gpu {

void ProgramTable::addFunction(std::string name, FunctionFactory factory) {
    // Adding a name again replaces its earlier factory.
    entries_[std::move(name)] = std::move(factory);
}

void ProgramTable::addKernel(std::string name, KernelGroupFunction kernel) {
    ProgramFunction f;
    f.type = FunctionType::kernel;
    f.kernel = kernel;
    addVariant(std::move(name), f);
}

void ProgramTable::addVariant(std::string name, ProgramFunction function) {
    // The factory captures its own copy and ignores the request, so macros and constants never
    // change this entry.
    addFunction(std::move(name),
                [function](const VariantRequest&) -> std::optional<ProgramFunction> { return function; });
}

const FunctionFactory* ProgramTable::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> ProgramTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, factory] : entries_) out.push_back(name);
    return out;
}

// The table is copied, so entries added to the original afterwards are not visible here.
Library::Library(const ProgramTable& program, CompileOptions options)
    : program_(program), options_(std::move(options)) {}

std::shared_ptr<Function> Library::makeFunction(const std::string& name) const {
    const FunctionFactory* factory = program_.find(name);
    if (!factory) return nullptr;
    // With null constants, boolConstant() gives none for every index; a factory that then returns
    // none also yields null here.
    auto entry = (*factory)(VariantRequest{options_, nullptr});
    if (!entry) return nullptr;
    return std::make_shared<Function>(name, *entry);
}

std::shared_ptr<Function> Library::makeFunction(const std::string& name,
                                                const FunctionConstantValues& constants) const {
    const FunctionFactory* factory = program_.find(name);
    if (!factory) throw LibraryError("Function " + name + " was not found in the library");
    auto entry = (*factory)(VariantRequest{options_, &constants});
    if (!entry)
        throw LibraryError("Function " + name + " cannot be specialized with the given constant values");
    return std::make_shared<Function>(name, *entry);
}

ComputePipelineState::ComputePipelineState(std::shared_ptr<Function> function)
    : function_(std::move(function)) {
    if (!function_) throw LibraryError("cannot make a compute pipeline without a function");
    // A kernel type with a null entry point is rejected too, so kernel() is never null after
    // construction.
    if (function_->functionType() != FunctionType::kernel || !function_->entry().kernel)
        throw LibraryError("Function " + function_->name() + " is not a kernel function");
    kernel_ = function_->entry().kernel;
}

} // namespace qm::gpu
