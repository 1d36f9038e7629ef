#pragma once

// Fills the dispatcher's command table. Called once at start-up, before the reader runs.
void registerAllCommands();
