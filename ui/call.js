// Placeholder until the call controller is written.
