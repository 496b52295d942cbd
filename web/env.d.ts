/// <reference types="vite/client" />

/** The game's image CDN ("https://host"), from the shell's build-time configuration. */
declare const __IMAGE_CDN_ORIGIN__: string
