// A test's own folder with SETUP_REGISTRY pointing into it: nothing a test writes, or forgets
// to name, lands in the machine's registry. Afterwards the folder goes (also where a test took
// away its rights) and the variable is as it was.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

class TempRegistryTest : public ::testing::Test {
protected:
    explicit TempRegistryTest(std::string registryName = "registry.reg") : FRegistryName(std::move(registryName)) {}

    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "setup-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        FDir = tmpl;
        const char* old = std::getenv("SETUP_REGISTRY");
        FOldEnv = old ? std::optional<std::string>(old) : std::nullopt;
        FRegistry = FDir / FRegistryName;
        ::setenv("SETUP_REGISTRY", FRegistry.c_str(), 1);
    }
    void TearDown() override
    {
        namespace fs = std::filesystem;
        if (FOldEnv)
            ::setenv("SETUP_REGISTRY", FOldEnv->c_str(), 1);
        else
            ::unsetenv("SETUP_REGISTRY");
        std::error_code ec;
        fs::permissions(FDir, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::recursive_directory_iterator(FDir, ec))
            if (e.is_directory(ec))
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(FDir, ec);
    }

    std::filesystem::path FDir;
    std::filesystem::path FRegistry;
    std::optional<std::string> FOldEnv;

private:
    std::string FRegistryName;
};
