// deflate64 decoder
