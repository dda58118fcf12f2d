/** The release channel, fixed when the pages are built. */
declare const __RELEASE_CHANNEL__: string;
