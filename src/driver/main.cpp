#include <ctime>
#include <iostream>

#include "driver/driver.h"
#include "platform/exit.h"

int main(int argc, char* argv[]) {
    Program program{Console{std::cout, std::cerr}, Keyboard{}, {}, {}, 0};
    program.keyboard.fd = 0;
    // The noise source's generator, seeded from the clock's low 16 bits.
    seedRandom(program.gen.random, static_cast<std::uint32_t>(std::time(nullptr)) & 0xFFFF);
    try {
        return runZimb(program, argc, argv);
    } catch (const ProgramExit& exit) {
        std::cout.flush();
        return exit.status;
    }
}
