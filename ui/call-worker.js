// Placeholder until the frame-encryption worker is written.
