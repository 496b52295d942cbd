// A classic script, so it runs before the inline script below it is parsed and sees its violation.
window.__violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
});
