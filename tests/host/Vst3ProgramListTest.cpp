// The VST 3 program parameter as a host reads its flags: the framework's own
// hosting hides them, so this test talks to the module through the SDK's
// interfaces, as a DAW does (factory, component, controller, connection).
#include <juce_audio_processors/juce_audio_processors.h>

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace
{
using namespace Steinberg;

// Releases a COM-style interface at the end of the scope.
template <typename Interface>
struct Owned
{
    ~Owned()
    {
        if (object != nullptr)
            object->release();
    }
    Interface* object = nullptr;
    Interface* operator->() const { return object; }
};

template <typename Interface>
bool query(FUnknown* from, Owned<Interface>& to)
{
    return from != nullptr && from->queryInterface(Interface::iid, reinterpret_cast<void**>(&to.object)) == kResultOk
        && to.object != nullptr;
}
} // namespace

TEST(HostedVst3Programs, ProgramParameterIsAListOfTheFactoryPrograms)
{
    const std::string binary = std::string(KVM_VST3_BUNDLE) + "/Contents/x86_64-linux/KV-Master.so";
    void* module = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using EntryFunction = bool (*)(void*);
    using FactoryFunction = IPluginFactory* (*)();
    auto entry = reinterpret_cast<EntryFunction>(dlsym(module, "ModuleEntry"));
    auto moduleExit = reinterpret_cast<bool (*)()>(dlsym(module, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFunction>(dlsym(module, "GetPluginFactory"));
    ASSERT_TRUE(entry != nullptr && moduleExit != nullptr && getFactory != nullptr);
    ASSERT_TRUE(entry(module));

    {
        Owned<IPluginFactory> factory { getFactory() };
        ASSERT_NE(factory.object, nullptr);

        // The processor's component and its edit controller, connected as a host does.
        Owned<Vst::IComponent> component;
        Owned<Vst::IEditController> controller;
        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info;
            ASSERT_EQ(factory->getClassInfo(i, &info), kResultOk);
            if (std::strcmp(info.category, kVstAudioEffectClass) == 0)
                factory->createInstance(info.cid, Vst::IComponent::iid, reinterpret_cast<void**>(&component.object));
            else if (std::strcmp(info.category, kVstComponentControllerClass) == 0)
                factory->createInstance(info.cid, Vst::IEditController::iid, reinterpret_cast<void**>(&controller.object));
        }
        ASSERT_NE(component.object, nullptr);
        ASSERT_NE(controller.object, nullptr);
        ASSERT_EQ(component->initialize(nullptr), kResultOk);
        ASSERT_EQ(controller->initialize(nullptr), kResultOk);
        Owned<Vst::IConnectionPoint> componentPoint, controllerPoint;
        ASSERT_TRUE(query(component.object, componentPoint));
        ASSERT_TRUE(query(controller.object, controllerPoint));
        componentPoint->connect(controllerPoint.object);
        controllerPoint->connect(componentPoint.object);

        int programParameters = 0;
        for (int32 i = 0; i < controller->getParameterCount(); ++i)
        {
            Vst::ParameterInfo info {};
            ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
            if ((info.flags & Vst::ParameterInfo::kIsProgramChange) == 0)
                continue;
            ++programParameters;
            // A list: hosts offer the programs by name, not as a slider.
            EXPECT_NE(info.flags & Vst::ParameterInfo::kIsList, 0) << "the program change is not a list";
            EXPECT_EQ(info.stepCount, 14) << "fifteen factory programs";
            Vst::String128 name {};
            ASSERT_EQ(controller->getParamStringByValue(info.id, 1.0, name), kResultOk);
            EXPECT_EQ(juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name))),
                      "Limiter Only");
        }
        EXPECT_EQ(programParameters, 1);

        componentPoint->disconnect(controllerPoint.object);
        controllerPoint->disconnect(componentPoint.object);
        controller->terminate();
        component->terminate();
    }
    moduleExit();
    dlclose(module);
}
